// Start-up settings: the command line, the environment and the bundle's
// information dictionary, combined by each setting's rule.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kivo {

// The string and boolean keys of a bundle's Info.plist.
struct InfoDict {
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> bools;

  const std::string* str(const std::string& key) const;
  bool flag(const std::string& key) const;  // false when absent
};

// Reads Contents/Info.plist style XML (or binary) property lists. Empty
// dictionary when the file is missing or does not parse.
InfoDict read_info_plist(const std::string& path);
// The same from the file's bytes.
InfoDict parse_info_plist(std::string_view bytes);

// Gives the variable's value, or nullopt when it is not set at all.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct Settings {
  bool accessory = false;
  std::string read_access;
  std::string user_agent;
  bool debug = false;
  bool debug_open = false;
  std::string inject_js;
  std::string downloads_mode;
  std::string popup_mode;
};

// Every start-up setting after the mode decision. `bundle_path` is the main
// bundle's directory (for inject.js); `home` expands a leading tilde.
Settings read_settings(const EnvLookup& env, const InfoDict& info,
                       const std::string& bundle_path, const std::string& home);

// "WxH" read as "%dx%d"; a part that does not parse keeps 960 or 640.
void parse_window_size(std::string_view text, int& width, int& height);

// "~" and "~/..." become the home directory; "~user/..." that user's home.
std::string expand_tilde(const std::string& path, const std::string& home);

// The directory that plays the main bundle: three levels above an executable
// in "<bundle>/Contents/MacOS/", otherwise the executable's own directory.
std::string bundle_path_for_executable(const std::string& exe_path);

bool ends_with(std::string_view s, std::string_view suffix);
bool starts_with(std::string_view s, std::string_view prefix);
// A page given as an http(s) URL rather than a local file.
bool is_url(std::string_view page);

// Global settings filled by start-up.
extern bool g_bundle_mode;
extern bool g_windowless;
extern bool g_accessory;
extern bool g_suppress_order_front;
extern bool g_debug;
extern bool g_debug_open;
extern std::string g_read_access;
extern std::string g_user_agent;
extern std::string g_inject_js;
extern std::string g_downloads_mode;
extern std::string g_popup_mode;
extern std::string g_app_name;
extern std::string g_app_version;
extern std::string g_html_path;
extern std::string g_sock_dir;
extern std::set<std::string> g_own_argv_paths;

}  // namespace kivo
