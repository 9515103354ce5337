/*
 * Parses a "SHELL" line and sorts its target into URL or local path. url_scheme() makes that
 * decision, and shell_target() builds on it, treating file: URLs as paths.
 */
#include "services/shell.h"

#include "core/percent.h"
#include "core/settings.h"
#include "core/wire.h"

namespace kivo {

bool parse_shell(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view rest = line.substr(6);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<ShellReq>();
  r->qid = rest.substr(0, sp);
  const auto f = split_tabs(rest.substr(sp + 1));
  r->op = f[0];
  if (f.size() > 1) r->target = wire_unescape(f[1]);
  out = std::move(r);
  return true;
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string url_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return {};
  size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return {};
  // What does not parse as a URL (spaces, control bytes) is a path.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {};
  std::string scheme(text.substr(0, i));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

ShellTarget shell_target(std::string_view target, std::string_view op, const std::string& home) {
  ShellTarget t;
  const std::string scheme = url_scheme(target);
  if (scheme == "file") {
    std::string_view rest = target.substr(5);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const size_t slash = rest.find('/');
      // What stands before the first slash is the host and is dropped; with no slash the path is
      // empty.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    const size_t end = rest.find_first_of("?#");
    t.path = percent_decode(rest.substr(0, end));
    // Opening gets the URL as given beside the path; other operations get the path alone.
    if (op == "open") {
      t.is_url = true;
      t.url = target;
    }
    return t;
  }
  if (!scheme.empty()) {
    t.is_url = true;
    t.url = target;
    return t;
  }
  t.path = expand_tilde(std::string(target), home);
  return t;
}

std::string shell_json(std::string_view error) {
  if (error.empty()) return "{\"ok\":true,\"error\":null}";
  return "{\"ok\":false,\"error\":" + json_escape(error) + "}";
}

}  // namespace kivo
