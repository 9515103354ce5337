/*
 * Classifies URLs for navigation and builds and parses the text lines exchanged with the backend.
 * The functions work on their arguments alone and share no mutable state. The qid that navq_line
 * writes comes back through parse_navr, which is how an answer finds its question.
 */
#include "web/nav.h"

#include <array>

#include "core/wire.h"

namespace kivo {

namespace {

// Entries must be lower case, because kivo_other_scheme lowers the URL's scheme before comparing.
constexpr std::array<std::string_view, 8> kMine = {"http", "https", "file", "about",
                                                   "data", "blob", "javascript", "kivo-media"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// substr clamps at the end, so an s shorter than p compares unequal instead of throwing.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "<keyword><qid> <decision>": the qid ends at the first space after the
// keyword; without one the line is dropped.
template <class R>
bool parse_answer(std::string_view line, size_t keyword, std::unique_ptr<Req>& out) {
  // The line must be at least keyword characters long, or substr throws. "NAVR n1 deny" with
  // keyword 5 leaves "n1 deny", giving qid "n1" and decision "deny".
  std::string_view rest = line.substr(keyword);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<R>();
  r->qid = rest.substr(0, sp);
  r->decision = rest.substr(sp + 1);
  out = std::move(r);
  return true;
}

}  // namespace

// "MAILTO:x" gives true; "page.html" and ":x" have no scheme and give false.
bool kivo_other_scheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = ascii_lower(c);
  for (std::string_view m : kMine)
    if (scheme == m) return false;
  return true;
}

bool is_web_url(std::string_view url) { return starts(url, "http://") || starts(url, "https://"); }

int nav_decision_for_word(std::string_view word) {
  if (word == "deny") return kNavDeny;
  if (word == "external") return kNavExternal;
  return kNavAllow;
}

std::string navq_line(std::string_view qid, std::string_view win, std::string_view url,
                      std::string_view frame) {
  std::string line = "NAVQ ";
  line += qid;
  line += ' ';
  line += win;
  line += '\t';
  line += url;
  line += '\t';
  line += frame;
  return line;
}

bool nav_url_reported(std::string_view u) {
  return u.empty() || is_web_url(u) || starts(u, "file://") || u == "about:blank";
}

// kind goes in unescaped, so it must be a plain word such as "start". The quotes around the other
// values come from json_escape_append. A null error omits the key, while an empty one keeps it.
std::string nav_event_json(std::string_view win, std::string_view kind, std::string_view url,
                           const std::string* error) {
  std::string j = "{\"window\":";
  json_escape_append(j, win);
  j += ",\"kind\":\"";
  j += kind;
  j += "\",\"url\":";
  json_escape_append(j, url);
  if (error) {
    j += ",\"error\":";
    json_escape_append(j, *error);
  }
  j += '}';
  return j;
}

std::optional<std::string> nav_event_line(std::string_view win, std::string_view kind,
                                          std::string_view url, const std::string* error) {
  if (!nav_url_reported(url)) return std::nullopt;
  return "NAV " + nav_event_json(win, kind, url, error);
}

// The code counts only together with its domain: 302 under Policy is a real failure.
bool nav_error_is_noise(NavErrorDomain domain, int code) {
  return (domain == NavErrorDomain::Network && code == kNetworkErrorCancelled) ||
         (domain == NavErrorDomain::Policy && code == kPolicyErrorFrameLoadInterrupted);
}

bool parse_navr(std::string_view line, std::unique_ptr<Req>& out) {
  // 5 is the length of "NAVR " with its space; POPUPR below needs 7.
  return parse_answer<NavrReq>(line, 5, out);
}

bool parse_popupr(std::string_view line, std::unique_ptr<Req>& out) {
  return parse_answer<PopuprReq>(line, 7, out);
}

}  // namespace kivo
