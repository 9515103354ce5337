// What start-up reads besides the wire: a bundle's Info.plist (XML or
// binary), the settings combined from it and the environment, the chrome
// key and the window size argument, the read-access rules that decide
// which directory a local page may read below, and the media proxy's rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/bundle.h"
#include "core/settings.h"
#include "fuzz/checks.h"
#include "windows/chrome.h"
#include "web/media_rules.h"
#include "windows/read_access.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;

void check_settings(FuzzedDataProvider& in, const InfoDict& info) {
  static const char* const kVars[] = {"KIVOJS_ACTIVATION", "KIVOJS_READ_ACCESS", "KIVOJS_UA",
                                      "KIVOJS_DEBUG",      "KIVOJS_INJECT",      "KIVOJS_DOWNLOADS",
                                      "KIVOJS_POPUPS"};
  std::map<std::string, std::string> vars;
  for (const char* v : kVars)
    if (in.ConsumeBool()) vars[v] = in.ConsumeRandomLengthString(24);
  EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // "~name/..." asks the user database; only the plain home form here.
  auto asks_user_db = [](const std::string* v) {
    return v && v->size() > 1 && (*v)[0] == '~' && (*v)[1] != '/';
  };
  auto ra = env("KIVOJS_READ_ACCESS");
  if (!asks_user_db(ra ? &*ra : info.str("KivojsReadAccess"))) {
    const Settings s = read_settings(env, info, "/nonexistent/kivo-fuzz.app", "/home/fuzz");
    check(!s.debug_open || s.debug);
    if (!s.read_access.empty()) check(s.read_access[0] != '~');
  }

  // The chrome key, as the first window applies it.
  const std::string* chrome = info.str("KivojsChrome");
  const ChromeReq r = chrome_from_bundle_value(chrome ? *chrome : in.ConsumeRandomLengthString(64));
  second_stage(&r);

  int w = 0, h = 0;
  parse_window_size(in.ConsumeRandomLengthString(24), w, h);
  (void)bundle_applies("/nonexistent/kivo-fuzz.app", info);
  check(!bundle_path_for_executable(in.ConsumeRandomLengthString(64)).empty());
}

void check_read_access(FuzzedDataProvider& in) {
  const std::string page = in.ConsumeRandomLengthString(64);
  const std::string setting = in.ConsumeRandomLengthString(64);
  const uint32_t dirs = in.ConsumeIntegral<uint32_t>();
  // Which paths are directories: a fixed but arbitrary choice per input.
  auto is_dir = [&](const std::string& p) {
    return (dirs >> (std::hash<std::string>()(p) % 32)) & 1;
  };

  const std::string std_page = standardize_path(page);
  check(!std_page.empty() && std_page[0] == '/');
  check(standardize_path(std_page) == std_page);
  check(path_within(std_page, std_page) && path_within(std_page, "/"));
  const std::string page_dir = standardize_path(std_page + "/..");
  check(path_within(std_page, page_dir));

  const std::string root = kivo_read_access_dir(page, setting, is_dir);
  check(standardize_path(root) == root);
  // The page's base: its directory, or the parent that holds "shared".
  const std::string up = standardize_path(page_dir + "/..");
  const std::string base =
      page_dir != "/" && is_dir(up == "/" ? "/shared" : up + "/shared") ? up : page_dir;
  // Never narrower than the base; the setting itself when the base lies in it.
  check(path_within(base, root));
  if (setting.empty()) check(root == base);
  else if (path_within(base, standardize_path(setting))) check(root == standardize_path(setting));
  const std::string other = in.ConsumeRandomLengthString(64);
  if (path_within(other, root)) check(standardize_path(other).rfind(root == "/" ? "/" : root, 0) == 0);
}

// The media rules (from the bundle or the environment), the origins pages
// give, and the kivo-media: URLs they ask for.
void check_media(FuzzedDataProvider& in, const InfoDict& info) {
  const std::string* key = info.str("KivojsMediaOrigins");
  const auto rules = parse_media_rules(key ? *key : in.ConsumeRandomLengthString(256));
  for (const auto& r : rules) {
    check(r.capability.find(' ') == std::string::npos && r.capability.find('\n') == std::string::npos);
    check(media_glob(r.pattern, r.pattern) || r.pattern.find('*') != std::string::npos);
  }
  const std::string url = in.ConsumeRandomLengthString(128);
  const std::string origin = url_origin_str(url);
  check(!origin.empty());
  check(media_trusted(rules, "proxy", "file://"));
  (void)media_trusted(rules, in.ConsumeRandomLengthString(12), origin);
  const std::string pattern = in.ConsumeRandomLengthString(64);
  if (pattern.find('*') == std::string::npos) check(media_glob(pattern, origin) == (pattern == origin));
  if (auto up = media_upstream_url(url)) {
    const std::string o = url_origin_str(*up);
    check(o.rfind("http://", 0) == 0 || o.rfind("https://", 0) == 0);
  }
  HeaderList headers;
  while (in.remaining_bytes() > 0 && headers.size() < 8)
    headers.emplace_back(in.ConsumeRandomLengthString(24), in.ConsumeRandomLengthString(24));
  const MediaHead head = media_response_head(in.ConsumeIntegral<uint16_t>(), headers,
                                             in.ConsumeRandomLengthString(24), in.ConsumeBool());
  check(head.headers.size() >= 4);
  check(head.headers.back().first == "Content-Security-Policy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string plist = in.ConsumeRandomLengthString(4096);
  const InfoDict info = parse_info_plist(plist);
  for (const auto& [key, value] : info.strings) check(info.str(key) && *info.str(key) == value);
  check_settings(in, info);
  check_read_access(in);
  check_media(in, info);
  return 0;
}
