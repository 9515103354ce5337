// Which pages may stream remote media through the app, and what the
// streamed response looks like to them. Shared by the kivo-media: scheme,
// the loopback route that media elements play from, and the camera and
// microphone decisions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings.h"

namespace kivo {

struct MediaRule {
  std::string capability;  // "proxy", "camera", "microphone"
  std::string pattern;     // origin pattern, "*" for any run of characters
};

// Lines "capability pattern" separated by line feeds; the pattern is the
// rest of the line after the first space. Lines without a space are skipped.
std::vector<MediaRule> parse_media_rules(std::string_view text);

// KIVOJS_MEDIA_ORIGINS whenever it is set (an empty value means no rules,
// whatever the bundle says), otherwise the bundle's KivojsMediaOrigins.
std::string media_rules_text(const EnvLookup& env, const InfoDict& info);

// Whole-string match, "*" matching any run (including none), everything
// else itself, case-sensitive. Linear in the lengths of both: patterns come
// from configuration and origins from pages.
bool media_glob(std::string_view pattern, std::string_view text);

// "scheme://host[:port]" with the default port left out, "file://" for
// files, "null" without a scheme.
std::string url_origin_str(std::string_view url);

// Files always; other origins when a rule for `capability` matches.
bool media_trusted(const std::vector<MediaRule>& rules, std::string_view capability,
                   std::string_view origin);

// The upstream URL of a kivo-media: URL: its last "u" query item,
// percent-decoded, when that is an http or https URL with a host.
std::optional<std::string> media_upstream_url(std::string_view media_url);

// The origin a request to the proxy comes from: its Origin header as given
// when there is one, else the origin of the page's main document.
std::string media_request_origin(const std::optional<std::string>& origin_header,
                                 std::string_view main_document_url);

// A request whose Accept header asks for a document is a frame navigating
// to the proxy, never media.
bool media_is_document_load(const std::optional<std::string>& accept);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the page gets instead of the upstream's head.
struct MediaHead {
  int status = 200;
  HeaderList headers;
  // The length announced to the page, when known; a live stream of unknown
  // length is announced as 2^40 bytes so players treat it as a long file.
  std::optional<long long> length;
  // Audio or video of unknown length: a live stream.
  bool open_ended = false;
};

// `mime` is the upstream's media type ("" when it gave none),
// `length_known` whether it announced the body's length.
MediaHead media_response_head(int status, const HeaderList& upstream, std::string_view mime,
                              bool length_known);

inline constexpr long long kOpenEndedLength = 1099511627776LL;  // 2^40

extern const char kMediaRefusedDocument[];
extern const char kMediaRefusedUntrusted[];
// The diagnostic line for a refused request (with its line feed).
std::string media_refusal_line(std::string_view origin, bool document_load);

}  // namespace kivo

namespace kivo {

// The app's rules, read on first use from this process's environment and
// its bundle's Info.plist, and kept for the life of the process.
const std::vector<MediaRule>& app_media_rules();

}  // namespace kivo
