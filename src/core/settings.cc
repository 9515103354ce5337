/*
 * Works out the start-up settings from environment variables, the bundle's property list and a
 * script file inside the bundle. parse_info_plist reduces the property list to an InfoDict, and
 * read_settings consults that together with an EnvLookup, using a different rule of precedence for
 * different settings. The result is returned as a Settings value; read_settings writes none of the
 * globals, which keep the defaults given here until other code sets them.
 */
#include "core/settings.h"

#include "core/numbers.h"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kivo {

bool g_bundle_mode = false;
bool g_windowless = false;
bool g_accessory = false;
bool g_suppress_order_front = false;
bool g_debug = false;
bool g_debug_open = false;
std::string g_read_access;
std::string g_user_agent;
std::string g_inject_js;
std::string g_downloads_mode;
std::string g_popup_mode;
std::string g_app_name = "kivojs";
std::string g_app_version = "0.0.0";
std::string g_html_path;
std::string g_sock_dir;
std::set<std::string> g_own_argv_paths;

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test guards the subtraction, which would wrap around for a suffix longer than the
  // text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_url(std::string_view page) {
  return starts_with(page, "http://") || starts_with(page, "https://");
}

// The pointer refers into the map, so it must not outlive the dictionary. Null means the key is
// absent, which differs from an empty value.
const std::string* InfoDict::str(const std::string& key) const {
  auto it = strings.find(key);
  return it == strings.end() ? nullptr : &it->second;
}

bool InfoDict::flag(const std::string& key) const {
  auto it = bools.find(key);
  return it != bools.end() && it->second;
}

static std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

InfoDict read_info_plist(const std::string& path) {
  auto text = read_file(path);
  if (!text) return {};
  return parse_info_plist(*text);
}

InfoDict parse_info_plist(std::string_view bytes) {
  InfoDict info;
  // The library takes a 32-bit length, so a larger input is refused before the cast could shorten
  // it.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return info;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return info;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
      char* key = nullptr;
      plist_t val = nullptr;
      plist_dict_next_item(root, it, &key, &val);
      // A null key marks the end of the dictionary.
      if (!key) break;
      switch (plist_get_node_type(val)) {
        case PLIST_STRING: {
          // The library asserts (and so aborts) when asked to copy a string
          // that holds a NUL; such a value is no setting and is left out.
          uint64_t len = 0;
          const char* s = plist_get_string_ptr(val, &len);
          if (s && !std::memchr(s, '\0', len)) info.strings[key] = std::string(s, len);
          break;
        }
        case PLIST_BOOLEAN: {
          uint8_t b = 0;
          plist_get_bool_val(val, &b);
          info.bools[key] = b != 0;
          break;
        }
        default: break;
      }
      // The key is a copy owned by the caller, while val belongs to the tree and is released with
      // root. Strings are therefore copied into info before plist_free.
      free(key);
    }
    free(it);
  }
  plist_free(root);
  return info;
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    // An empty variable still gives a value here; env_first and env_if_set depend on telling that
    // apart from an unset one.
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string expand_tilde(const std::string& path, const std::string& home) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // In "~user/docs" the slash is at 5, so four characters are taken and "/docs" remains. A bare
  // "~" gives an empty name and thus the home directory; an unknown user leaves the path
  // unchanged.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (user.empty()) return home + rest;
  const passwd* pw = getpwnam(user.c_str());
  if (!pw || !pw->pw_dir) return path;
  return std::string(pw->pw_dir) + rest;
}

void parse_window_size(std::string_view text, int& width, int& height) {
  int32_t w = 960, h = 640;
  scan_size(text, w, h);
  width = w;
  height = h;
}

// Works on the text of the path alone: "/opt/x.app/Contents/MacOS/run" gives "/opt/x.app",
// "/usr/bin/run" gives "/usr/bin", and a bare "run" gives ".".
std::string bundle_path_for_executable(const std::string& exe_path) {
  auto parent = [](const std::string& p) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return std::string(".");
    return slash == 0 ? std::string("/") : p.substr(0, slash);
  };
  auto base = [](const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  };
  std::string dir = parent(exe_path);
  std::string contents = parent(dir);
  if (base(dir) == "MacOS" && base(contents) == "Contents") return parent(contents);
  return dir;
}

namespace {

// The variable wins when present and not empty; otherwise the bundle key.
std::string env_first(const EnvLookup& env, const InfoDict& info, const char* var,
                      const char* key) {
  if (auto v = env(var); v && !v->empty()) return *v;
  if (auto* s = info.str(key)) return *s;
  return {};
}

// The variable wins whenever it is present, even when empty.
std::string env_if_set(const EnvLookup& env, const InfoDict& info, const char* var,
                       const char* key) {
  if (auto v = env(var)) return *v;
  if (auto* s = info.str(key)) return *s;
  return {};
}

}  // namespace

Settings read_settings(const EnvLookup& env, const InfoDict& info,
                       const std::string& bundle_path, const std::string& home) {
  Settings s;
  auto activation = env("KIVOJS_ACTIVATION");
  const std::string* key_activation = info.str("KivojsActivation");
  // Either source can turn this on, and neither can turn it off: another value in the variable
  // does not cancel "accessory" in the bundle.
  s.accessory = (activation && *activation == "accessory") ||
                (key_activation && *key_activation == "accessory");

  // Setting the variable to nothing clears the bundle's value here, whereas for the settings read
  // through env_first it falls back to the bundle.
  s.read_access = env_if_set(env, info, "KIVOJS_READ_ACCESS", "KivojsReadAccess");
  if (!s.read_access.empty()) s.read_access = expand_tilde(s.read_access, home);

  s.user_agent = env_if_set(env, info, "KIVOJS_UA", "KivojsUserAgent");

  std::string debug = env_first(env, info, "KIVOJS_DEBUG", "KivojsDebug");
  // Any text switches debugging on, even "0"; "open" sets both flags.
  s.debug = !debug.empty();
  s.debug_open = debug == "open";

  // The variable holds the script itself, not a path. When it is unset or empty the bundle's file
  // is used, and without that file the script stays empty.
  if (auto v = env("KIVOJS_INJECT"); v && !v->empty()) {
    s.inject_js = *v;
  } else if (auto text = read_file(bundle_path + "/Contents/Resources/app/inject.js")) {
    s.inject_js = *text;
  }

  s.downloads_mode = env_first(env, info, "KIVOJS_DOWNLOADS", "KivojsDownloads");
  s.popup_mode = env_first(env, info, "KIVOJS_POPUPS", "KivojsPopups");
  return s;
}

}  // namespace kivo
