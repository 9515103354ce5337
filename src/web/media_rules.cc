/*
 * Decides which page origins may use a media capability, which upstream URL a media URL stands
 * for, and which response head the page gets back. Rules are read once by app_media_rules as
 * "capability pattern" lines, and media_trusted matches an origin against them with media_glob.
 * Origins derived from URLs go through url_origin_str, which lowers case and drops default ports,
 * so patterns meant for them have to be written in that form. Apart from app_media_rules, which
 * reads the running program's own settings, the functions work on their arguments alone and keep
 * no state.
 */
#include "web/media_rules.h"

#include <unistd.h>

#include <cstdint>

#include "core/percent.h"

namespace kivo {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The scheme before the first ":", or nothing when the text has none.
std::optional<std::string_view> scheme_of(std::string_view url) {
  // Every character before the colon must fit a scheme, so a relative "/a:b" has none: "/" is
  // refused at index 0.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i], i == 0)) return std::nullopt;
  return url.substr(0, colon);
}

struct Authority {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Host and port of "scheme://[user@]host[:port]/...", nothing without "//".
std::optional<Authority> authority_of(std::string_view url, size_t scheme_len) {
  std::string_view rest = url.substr(scheme_len + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  Authority a;
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, while in "[::1]:80"
  // the last colon follows the bracket and the port is "80".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    a.host = rest.substr(0, colon);
    a.port = rest.substr(colon + 1);
  } else {
    a.host = rest;
  }
  return a;
}

// First index at or after `from` where `needle` (non-empty) occurs in
// `hay`, by Knuth-Morris-Pratt so that a glob stays linear.
size_t find_linear(std::string_view hay, std::string_view needle, size_t from) {
  // fail[i] is the length of the longest proper prefix of the needle that also ends at i, so a
  // mismatch falls back without rereading hay. For "aab" it is 0, 1, 0; in "aaab" the third "a"
  // falls back from 2 to 1, grows to 2 again, and the match is returned at index 1.
  std::vector<size_t> fail(needle.size(), 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

}  // namespace

const char kMediaRefusedDocument[] = " (document load)";
const char kMediaRefusedUntrusted[] =
    " (not trusted: allow media.proxy in kivojs.json \"api\".origins)";

std::vector<MediaRule> parse_media_rules(std::string_view text) {
  std::vector<MediaRule> rules;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Only the first space separates, so later ones stay in the pattern; a line without a space is
    // skipped.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    rules.push_back({std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))});
  }
  return rules;
}

std::string media_rules_text(const EnvLookup& env, const InfoDict& info) {
  if (auto v = env("KIVOJS_MEDIA_ORIGINS")) return *v;
  if (const std::string* s = info.str("KivojsMediaOrigins")) return *s;
  return {};
}

bool media_glob(std::string_view pattern, std::string_view text) {
  // Between stars the pieces must appear in order; taking each at its
  // leftmost place never loses a match, so one pass over the text decides.
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  std::string_view head = pattern.substr(0, star);
  size_t last = pattern.rfind('*');
  std::string_view tail = pattern.substr(last + 1);
  // Head and tail may not share characters: "ab*ba" does not match "aba", which has 3 characters
  // where 4 are needed.
  if (text.size() < head.size() + tail.size()) return false;
  if (text.substr(0, head.size()) != head) return false;
  if (text.substr(text.size() - tail.size()) != tail) return false;
  std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  size_t pos = 0;
  // For "a*b*c*d" this is "b*c*". With a single star it is empty, and head and tail alone have
  // decided.
  std::string_view rest = pattern.substr(star + 1, last - star);  // ends in "*"
  while (!rest.empty()) {
    size_t next = rest.find('*');
    std::string_view piece = rest.substr(0, next);
    rest.remove_prefix(next + 1);
    // Neighbouring stars give an empty piece, which find_linear cannot take because it reads
    // needle[0].
    if (piece.empty()) continue;
    size_t at = find_linear(middle, piece, pos);
    if (at == std::string_view::npos) return false;
    pos = at + piece.size();
  }
  return true;
}

std::string url_origin_str(std::string_view url) {
  auto scheme = scheme_of(url);
  if (!scheme) return "null";
  std::string s = lowered(*scheme);
  if (s == "file") return "file://";
  std::string out = s + "://";
  auto auth = authority_of(url, scheme->size());
  if (!auth) return out;
  out += lowered(auth->host);
  if (auth->port && !auth->port->empty()) {
    uint64_t port = 0;
    for (char c : *auth->port) {
      // The range is tested before each further digit, so port stays small and a long run of
      // digits cannot wrap round to a valid number.
      if (c < '0' || c > '9' || port > 65535) return out;  // not a port: none
      port = port * 10 + static_cast<uint64_t>(c - '0');
    }
    if (port > 65535) return out;
    if (!(port == 80 && s == "http") && !(port == 443 && s == "https"))
      out += ":" + std::to_string(port);
  }
  return out;
}

bool media_trusted(const std::vector<MediaRule>& rules, std::string_view capability,
                   std::string_view origin) {
  // Local pages pass without a rule, whatever the capability.
  if (origin == "file://") return true;
  for (const auto& r : rules)
    if (r.capability == capability && media_glob(r.pattern, origin)) return true;
  return false;
}

std::optional<std::string> media_upstream_url(std::string_view media_url) {
  size_t q = media_url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = media_url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::optional<std::string> value;
  while (true) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    size_t eq = item.find('=');
    // The key is decoded before comparing, so "%75=" counts as "u=" too. When the key is repeated
    // the last value wins, and a bare "u" gives an empty value, which fails the scheme test below.
    if (percent_decode(item.substr(0, eq)) == "u")
      value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!value) return std::nullopt;
  // This has to look at the decoded value: "%0A" is three ordinary characters before decoding and
  // a line break after it.
  for (unsigned char c : *value)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  auto scheme = scheme_of(*value);
  if (!scheme) return std::nullopt;
  std::string s = lowered(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  auto auth = authority_of(*value, scheme->size());
  if (!auth || auth->host.empty()) return std::nullopt;
  return value;
}

std::string media_request_origin(const std::optional<std::string>& origin_header,
                                 std::string_view main_document_url) {
  // A header that is present is taken as it stands, even "null"; only a missing or empty one falls
  // back to the document's URL.
  if (origin_header && !origin_header->empty()) return *origin_header;
  return url_origin_str(main_document_url);
}

bool media_is_document_load(const std::optional<std::string>& accept) {
  return accept && accept->find("text/html") != std::string::npos;
}

MediaHead media_response_head(int status, const HeaderList& upstream, std::string_view mime,
                              bool length_known) {
  MediaHead head;
  head.status = status;
  const std::string m = lowered(mime);
  const bool open_ended =
      (m.rfind("audio/", 0) == 0 || m.rfind("video/", 0) == 0) && !length_known;
  head.open_ended = open_ended;
  bool has_type = false;
  for (const auto& [name, value] : upstream) {
    const std::string n = lowered(name);
    // The upstream's own access and policy headers are dropped because this function adds its own
    // at the end; the prefix test also catches "Content-Security-Policy-Report-Only".
    if (n.rfind("access-control-", 0) == 0 || n.rfind("content-security-policy", 0) == 0)
      continue;
    // These describe a length or range that an open-ended stream does not have, and would
    // contradict the length added below.
    if (open_ended && (n == "transfer-encoding" || n == "accept-ranges" ||
                       n == "content-length" || n == "content-range"))
      continue;
    if (n == "content-type") has_type = true;
    if (n == "content-length" && !head.length) {
      long long v = 0;
      bool ok = !value.empty();
      for (char c : value) {
        // Testing v before it is multiplied keeps it at most ten times 2^50 plus 9, far below the
        // limit of long long. A malformed length leaves head.length unset, though the header
        // itself is still copied.
        if (c < '0' || c > '9' || v > (1LL << 50)) { ok = false; break; }
        v = v * 10 + (c - '0');
      }
      if (ok) head.length = v;
    }
    head.headers.emplace_back(name, value);
  }
  if (!has_type && !mime.empty()) head.headers.emplace_back("Content-Type", std::string(mime));
  if (open_ended && status == 200) {
    head.headers.emplace_back("Content-Length", std::to_string(kOpenEndedLength));
    head.length = kOpenEndedLength;
  }
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Headers",
                           "Access-Control-Expose-Headers"})
    head.headers.emplace_back(name, "*");
  // Should a browser load the response as a document, this policy gives it an opaque origin and
  // runs no scripts in it.
  head.headers.emplace_back("Content-Security-Policy", "sandbox");
  return head;
}

std::string media_refusal_line(std::string_view origin, bool document_load) {
  return "kivojs: kivo-media proxy refused for " + std::string(origin) +
         (document_load ? kMediaRefusedDocument : kMediaRefusedUntrusted) + "\n";
}

}  // namespace kivo

namespace kivo {

const std::vector<MediaRule>& app_media_rules() {
  // Built on the first call and kept for the life of the process, so later changes to the
  // environment or the plist have no effect.
  static const std::vector<MediaRule> rules = [] {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned count; on
    // failure exe is empty.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    InfoDict info = read_info_plist(bundle_path_for_executable(exe) + "/Contents/Info.plist");
    return parse_media_rules(media_rules_text(process_env(), info));
  }();
  return rules;
}

}  // namespace kivo
