#include "core/bridge.h"

#include "core/numbers.h"
#include "core/wire.h"

extern const char kBridgeJs[];

namespace kivo {

namespace {

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool parse_ret(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view rest = line.substr(4);
  size_t sp1 = rest.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = rest.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  auto r = std::make_unique<ReplyReq>();
  r->id = rest.substr(0, sp1);
  std::string_view flag = rest.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!scan_int(flag, r->flag)) r->flag = 0;  // atoi: no number reads as 0
  r->json = rest.substr(sp2 + 1);
  out = std::move(r);
  return true;
}

bool parse_eval(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<EvalReq>();
  if (line[4] == '@') {
    std::string_view after = line.substr(5);
    size_t sp = after.find(' ');
    if (sp == std::string_view::npos) return false;
    r->win = after.substr(0, sp);
    r->script = wire_unescape(after.substr(sp + 1));
  } else {
    r->win = "main";
    r->script = wire_unescape(line.substr(5));
  }
  out = std::move(r);
  return true;
}

std::string kivo_shim_js(std::string_view win_id) {
  static constexpr std::string_view kSlot = "__KIVO_WIN_ID__";
  std::string js = kBridgeJs;
  size_t at = js.find(kSlot);
  // An id is data, never code: it goes in as a string literal.
  if (at != std::string::npos) js.replace(at, kSlot.size(), json_escape(win_id));
  return js;
}

std::optional<std::string> call_line(std::string_view win_id, std::string_view body,
                                     bool main_frame, std::string_view origin) {
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view seq = body.substr(0, colon);
  if (seq.empty() || seq.size() > 15 || !all_digits(seq)) return std::nullopt;
  const std::string_view payload = body.substr(colon + 1);
  std::string line;
  // One buffer, sized for the whole line, so a large payload is copied once.
  line.reserve(32 + win_id.size() + seq.size() + payload.size() + payload.size() / 16 +
               origin.size());
  line += "CALL ";
  line += win_id;
  line += ':';
  if (!main_frame) line += 's';
  line += seq;
  line += " [";
  json_escape_append(line, payload);
  if (!main_frame) line += ",\"kivo:subframe\"";
  line += ',';
  json_escape_append(line, origin);
  line += ']';
  return line;
}

ReplyTarget reply_target(std::string_view id) {
  ReplyTarget t;
  if (id.size() > 1 && id[0] == 'q' && all_digits(id.substr(1))) {
    t.kind = ReplyTarget::Query;
    t.number = id.substr(1);
    return t;
  }
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return t;
  std::string_view seq = id.substr(colon + 1);
  if (seq.empty() || !all_digits(seq)) return t;
  t.kind = ReplyTarget::PageCall;
  t.win = id.substr(0, colon);
  t.number = seq;
  return t;
}

std::string resolve_script(std::string_view seq, int32_t flag, std::string_view json) {
  std::string js;
  js.reserve(40 + seq.size() + json.size() + json.size() / 16);
  js += "window.__kivoResolve(";
  js += seq;
  js += flag == 0 ? ",true," : ",false,";
  json_escape_append(js, json);
  js += ')';
  return js;
}

namespace {

bool ident_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$' || c >= 0x80;
}

bool has_word(std::string_view s, std::string_view word) {
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    const bool before = at > 0 && ident_byte(static_cast<unsigned char>(s[at - 1]));
    const size_t end = at + word.size();
    const bool after = end < s.size() && ident_byte(static_cast<unsigned char>(s[end]));
    if (!before && !after) return true;
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) n = 1, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 3, cp = c & 0x07;
    else return false;
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    p += n + 1;
  }
  return true;
}

}  // namespace

namespace {

// Looks at a script outside strings, template text and comments: every
// bracket closes one opened in the same script and none is left open (so a
// script that does not parse on its own cannot reach past the function it
// is put in), and no let, const or class stands outside every bracket (a
// name declared there is the page's; inside any bracket it is local to a
// block or function either way).
bool scan_joinable(std::string_view s) {
  std::string open;
  size_t i = 0;
  const size_t n = s.size();
  auto skip_quoted = [&](char q) {
    for (++i; i < n; ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == q) return true;
    }
    return false;
  };
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      // A template's ${...} is code, but its brackets are counted with the
      // template's text skipped whole, which can only refuse more.
      if (!skip_quoted(c)) return false;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    } else if (c == '(' || c == '[' || c == '{') {
      open += c;
    } else if (c == ')' || c == ']' || c == '}') {
      const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (open.empty() || open.back() != want) return false;
      open.pop_back();
    } else if (ident_byte(static_cast<unsigned char>(c))) {
      size_t e = i;
      while (e < n && ident_byte(static_cast<unsigned char>(s[e]))) ++e;
      const std::string_view word = s.substr(i, e - i);
      if (open.empty() && (word == "let" || word == "const" || word == "class")) return false;
      i = e - 1;
    }
  }
  return open.empty();
}

}  // namespace

bool script_joinable(std::string_view script) {
  static constexpr std::string_view kWords[] = {"var",   "function", "return", "await",
                                                "yield", "arguments", "eval",  "import",
                                                "export"};
  for (std::string_view w : kWords)
    if (has_word(script, w)) return false;
  return script.find("use strict") == std::string_view::npos &&
         script.find("$kivo$") == std::string_view::npos &&
         script.find("<!--") == std::string_view::npos &&
         script.find("-->") == std::string_view::npos && valid_utf8(script) &&
         scan_joinable(script);
}

std::string joined_scripts_program(const std::vector<std::string>& scripts) {
  // Each script is the body of an arrow function in a list that one loop
  // runs: an async function with an await per script would be compiled
  // into one state per await, which grows far worse than the scripts do.
  size_t size = 256;
  for (const auto& s : scripts) size += s.size() + 12;
  std::string js;
  js.reserve(size);
  js += "(async()=>{const $kivo$q=[";
  for (size_t i = 0; i < scripts.size(); ++i) {
    js += i ? ",()=>{\n" : "()=>{\n";
    js += scripts[i];
    js += "\n}";
  }
  js += "];for(let $kivo$i=0;$kivo$i<$kivo$q.length;$kivo$i++){"
        "if($kivo$i)for(let $kivo$k=0;$kivo$k<";
  js += std::to_string(kPromiseTurns);
  js += ";$kivo$k++)await 0;"
        "const $kivo$f=$kivo$q[$kivo$i];$kivo$q[$kivo$i]=null;"
        "try{$kivo$f()}catch($kivo$x){try{reportError($kivo$x)}catch($kivo$y){}}}})();";
  json_escape_append(js, kJoinedScriptsRan);
  return js;
}

}  // namespace kivo
