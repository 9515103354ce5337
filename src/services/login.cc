/*
 * Turns LOGIN lines into requests, and builds and reads desktop entry text without touching the
 * disk. Writing passes the launcher path through exec_quote and then keyfile_escape; reading
 * undoes this in reverse, with entry_keys picking out raw values and exec_program removing first
 * the key file escapes, then the quoting. The two directions must stay inverses, because
 * entry_names compares the decoded program with the launcher byte for byte to tell whose entry it
 * is.
 */
#include "services/login.h"

#include <map>

#include "core/wire.h"

namespace kivo {

// While this is empty, do_login answers "unsupported" and leaves the disk alone.
std::string g_bundle_id;

bool parse_login(std::string_view line, std::unique_ptr<Req>& out) {
  // Six characters are dropped unchecked, so the line must be at least that long. "LOGIN 7 set 1"
  // gives qid "7" and action 1.
  std::string_view rest = line.substr(6);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<LoginReq>();
  r->qid = rest.substr(0, sp);
  const std::string_view verb = rest.substr(sp + 1);
  // The match is exact, so a misspelt verb can only report and changes nothing.
  r->action = verb == "set 1" ? 1 : verb == "set 0" ? 0 : -1;
  out = std::move(r);
  return true;
}

std::string autostart_file_name(std::string_view bundle_id) {
  std::string name;
  for (char c : bundle_id) {
    // The test is per byte: "a/b" gives "a_b", and a two-byte UTF-8 letter gives two underscores.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    name += keep ? c : '_';
  }
  // A hidden file (or ".", "..") is no entry a session would start.
  if (name.empty() || name[0] == '.') name.insert(name.begin(), '_');
  return name + ".desktop";
}

std::string exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The path /opt/a$b 5% comes out as "/opt/a\$b 5%%", quotes included. A single "%" would be
    // read as the start of a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

std::string exec_program(std::string_view exec_raw) {
  const std::string exec = keyfile_unescape(exec_raw);
  size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  std::string arg;
  if (i < exec.size() && exec[i] == '"') {
    // Inside quotes a backslash yields the next character as it is, and "%%" yields one "%".
    // Arguments after the closing quote are ignored.
    for (++i; i < exec.size(); ++i) {
      const char c = exec[i];
      if (c == '"') return arg;
      if (c == '\\' && i + 1 < exec.size()) arg += exec[++i];
      else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') arg += exec[i++];
      else arg += c;
    }
    return {};  // an unclosed quote
  }
  // Without quotes the argument ends at the first space, and a backslash is an ordinary character.
  for (; i < exec.size() && exec[i] != ' '; ++i) {
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    arg += exec[i];
  }
  return arg;
}

std::string keyfile_escape(std::string_view value) {
  std::string out;
  // Only a leading space needs an escape, since entry_keys strips spaces after the "=" and would
  // lose it.
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

std::string keyfile_unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char n = value[++i];
    // The last case also decodes a doubled backslash to a single one.
    out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
  }
  return out;
}

namespace {

std::string entry(std::string_view name, std::string_view launcher, bool hidden) {
  std::string flat(name);
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  return "[Desktop Entry]\nType=Application\nName=" + keyfile_escape(flat) +
         "\nExec=" + keyfile_escape(exec_quote(launcher)) + "\nX-GNOME-Autostart-enabled=" +
         (hidden ? "false" : "true") + "\n" + (hidden ? "Hidden=true\n" : "");
}

// The keys of the [Desktop Entry] group, unlocalised.
std::map<std::string, std::string> entry_keys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_group = false;
  size_t pos = 0;
  // With "<=" a text ending in a newline gives one more, empty line, which is skipped; pos then
  // passes the size and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other header ends the group, so the Exec of a later action group is not picked up.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    keys.emplace(std::string(key), std::string(value));  // the first one counts
  }
  return keys;
}

}  // namespace

std::string autostart_entry(std::string_view name, std::string_view launcher) {
  return entry(name, launcher, false);
}

std::string hidden_entry(std::string_view name, std::string_view launcher) {
  return entry(name, launcher, true);
}

bool entry_names(std::string_view text, std::string_view launcher) {
  const auto keys = entry_keys(text);
  const auto exec = keys.find("Exec");
  // exec_program returns an empty string on failure, which would equal an empty launcher without
  // the check before it.
  return exec != keys.end() && !launcher.empty() && exec_program(exec->second) == launcher;
}

bool entry_enabled(std::string_view text, std::string_view launcher) {
  const auto keys = entry_keys(text);
  // A missing key matches nothing, so an entry with neither key counts as enabled.
  const auto is = [&keys](const char* key, const char* value) {
    const auto it = keys.find(key);
    return it != keys.end() && it->second == value;
  };
  return !is("Hidden", "true") && !is("X-GNOME-Autostart-enabled", "false") &&
         entry_names(text, launcher);
}

std::string login_json(std::string_view status, bool ok, std::string_view error) {
  return "{\"status\":" + json_escape(status) + ",\"ok\":" + (ok ? "true" : "false") +
         ",\"error\":" + (error.empty() ? std::string("null") : json_escape(error)) + "}";
}

}  // namespace kivo
