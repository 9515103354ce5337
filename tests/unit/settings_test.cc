/*
 * Checks how launch settings come together from environment variables, Info.plist entries and a
 * bundled inject.js, along with the small parsers for window sizes, tilde paths, bundle paths and
 * plists. The environment goes in as a lookup function and the plist as a plain InfoDict, so the
 * table cases do not depend on the variables of the process running them. Tests that need files
 * write them under the temp directory, with the process id in the name, and delete them at the
 * end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/bundle.h"
#include "core/settings.h"

namespace kivo {
namespace {

using Vars = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the lookup outlives a temporary argument such as
// env_of({}). An unset name gives nullopt and a variable set to nothing gives an empty string; the
// cases below rest on that difference.
EnvLookup env_of(const Vars& vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

InfoDict dict(std::map<std::string, std::string> strings) {
  InfoDict d;
  d.strings = std::move(strings);
  return d;
}

TEST(Settings, EnvAndBundleRules) {
  struct Case {
    const char* what;
    Vars env;
    std::map<std::string, std::string> keys;
    Settings want;
  };
  // Starts from default Settings and changes only what the case is about, so the field checks in
  // the loop also catch a setting that moved unasked.
  auto S = [](auto f) {
    Settings s;
    f(s);
    return s;
  };
  // An empty variable does not mean the same for each setting. An empty KIVOJS_UA or
  // KIVOJS_READ_ACCESS shuts out the key and leaves the default, while an empty KIVOJS_DEBUG or
  // KIVOJS_DOWNLOADS lets the key decide.
  Case cases[] = {
      {"defaults", {}, {}, Settings{}},
      {"empty UA keeps the engine's and ignores the key",
       {{"KIVOJS_UA", ""}}, {{"KivojsUserAgent", "Key/1"}}, Settings{}},
      {"UA from key", {}, {{"KivojsUserAgent", "Key/1"}},
       S([](Settings& s) { s.user_agent = "Key/1"; })},
      {"UA from env", {{"KIVOJS_UA", "Env/2"}}, {{"KivojsUserAgent", "Key/1"}},
       S([](Settings& s) { s.user_agent = "Env/2"; })},
      {"empty DEBUG falls back to the key", {{"KIVOJS_DEBUG", ""}}, {{"KivojsDebug", "open"}},
       S([](Settings& s) { s.debug = s.debug_open = true; })},
      {"any DEBUG value", {{"KIVOJS_DEBUG", "0"}}, {},
       S([](Settings& s) { s.debug = true; })},
      {"other activation does not override the key", {{"KIVOJS_ACTIVATION", "regular"}},
       {{"KivojsActivation", "accessory"}}, S([](Settings& s) { s.accessory = true; })},
      {"accessory from env", {{"KIVOJS_ACTIVATION", "accessory"}}, {},
       S([](Settings& s) { s.accessory = true; })},
      {"read access: empty env disables the key", {{"KIVOJS_READ_ACCESS", ""}},
       {{"KivojsReadAccess", "/srv"}}, Settings{}},
      {"read access tilde", {{"KIVOJS_READ_ACCESS", "~/site"}}, {},
       S([](Settings& s) { s.read_access = "/home/me/site"; })},
      {"read access key tilde", {}, {{"KivojsReadAccess", "~"}},
       S([](Settings& s) { s.read_access = "/home/me"; })},
      {"inject is script text", {{"KIVOJS_INJECT", "window.x=1"}}, {},
       S([](Settings& s) { s.inject_js = "window.x=1"; })},
      {"downloads and popups env first", {{"KIVOJS_DOWNLOADS", ""}, {"KIVOJS_POPUPS", "deny"}},
       {{"KivojsDownloads", "ask"}, {"KivojsPopups", "allow"}},
       S([](Settings& s) {
         s.downloads_mode = "ask";
         s.popup_mode = "deny";
       })},
  };
  for (const auto& c : cases) {
    // No inject.js is found under /nonexistent, so inject_js can only come from the variable. The
    // last argument is what the tilde stands for: ~/site becomes /home/me/site.
    Settings got = read_settings(env_of(c.env), dict(c.keys), "/nonexistent", "/home/me");
    EXPECT_EQ(got.accessory, c.want.accessory) << c.what;
    EXPECT_EQ(got.read_access, c.want.read_access) << c.what;
    EXPECT_EQ(got.user_agent, c.want.user_agent) << c.what;
    EXPECT_EQ(got.debug, c.want.debug) << c.what;
    EXPECT_EQ(got.debug_open, c.want.debug_open) << c.what;
    EXPECT_EQ(got.inject_js, c.want.inject_js) << c.what;
    EXPECT_EQ(got.downloads_mode, c.want.downloads_mode) << c.what;
    EXPECT_EQ(got.popup_mode, c.want.popup_mode) << c.what;
  }
}

TEST(Settings, InjectFileOfTheBundleUnlessTheVariableHoldsText) {
  namespace fs = std::filesystem;
  std::string dir = fs::temp_directory_path() / ("kivo-inject-" + std::to_string(::getpid()));
  fs::create_directories(dir + "/Contents/Resources/app");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // read_settings opens the file.
  std::ofstream(dir + "/Contents/Resources/app/inject.js") << "window.fromFile=1;";
  EXPECT_EQ(read_settings(env_of({}), {}, dir, "/h").inject_js, "window.fromFile=1;");
  // Empty counts as unset here: the file's text is still used, and only a variable with text in it
  // replaces it.
  EXPECT_EQ(read_settings(env_of({{"KIVOJS_INJECT", ""}}), {}, dir, "/h").inject_js,
            "window.fromFile=1;");
  EXPECT_EQ(read_settings(env_of({{"KIVOJS_INJECT", "t"}}), {}, dir, "/h").inject_js, "t");
  fs::remove_all(dir);
}

TEST(Settings, WindowSizeText) {
  // Width and height fall back separately, to 960 and 640, so "800" gives 800 by 640. Without a
  // leading width the height is lost too: "x500" gives 960 by 640. A written zero is kept, and
  // what follows the second number is ignored.
  struct Case {
    const char* text;
    int w, h;
  } cases[] = {{"800x600", 800, 600}, {"800", 800, 640},  {"abc", 960, 640},
               {"x500", 960, 640},    {"", 960, 640},     {"1024x", 1024, 640},
               {"0x0", 0, 0},         {"10x20x30", 10, 20}};
  for (const auto& c : cases) {
    // Both start without a value, so parse_window_size has to write both for every text, the empty
    // one included.
    int w, h;
    parse_window_size(c.text, w, h);
    EXPECT_EQ(w, c.w) << c.text;
    EXPECT_EQ(h, c.h) << c.text;
  }
}

TEST(Settings, BundlePathOfTheExecutable) {
  // Only a Contents/MacOS folder leads up to the bundle root. The other two paths give the
  // executable's own directory, even below a Contents folder.
  EXPECT_EQ(bundle_path_for_executable("/x/My.app/Contents/MacOS/kivo-launcher"), "/x/My.app");
  EXPECT_EQ(bundle_path_for_executable("/usr/bin/kivo-launcher"), "/usr/bin");
  EXPECT_EQ(bundle_path_for_executable("/x/Contents/bin/l"), "/x/Contents/bin");
}

TEST(Settings, ExpandTilde) {
  EXPECT_EQ(expand_tilde("~", "/h"), "/h");
  EXPECT_EQ(expand_tilde("~/a", "/h"), "/h/a");
  EXPECT_EQ(expand_tilde("/a/~", "/h"), "/a/~");
  // A name after the tilde means that user's home, not the one passed in, so this line expects
  // root to live in /root. An unknown user leaves the text as it was.
  EXPECT_EQ(expand_tilde("~root/a", "/h"), "/root/a");
  EXPECT_EQ(expand_tilde("~no-such-user-kivo/a", "/h"), "~no-such-user-kivo/a");
}

TEST(Settings, InfoPlistStringsAndBooleans) {
  std::string path = std::filesystem::temp_directory_path() /
                     ("kivo-plist-" + std::to_string(::getpid()) + ".plist");
  std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Démo &amp; co</string>
<key>KivojsNoMainWindow</key><true/>
<key>KivojsDebug</key><false/>
<key>Count</key><integer>3</integer>
</dict></plist>)";
  InfoDict d = read_info_plist(path);
  ASSERT_TRUE(d.str("CFBundleName"));
  EXPECT_EQ(*d.str("CFBundleName"), "Démo & co");
  EXPECT_TRUE(d.flag("KivojsNoMainWindow"));
  EXPECT_FALSE(d.flag("KivojsDebug"));
  // An integer is not kept as a string, so Count is not found by str.
  EXPECT_FALSE(d.str("Count"));
  std::remove(path.c_str());
  EXPECT_TRUE(read_info_plist("/nonexistent/Info.plist").strings.empty());
}

TEST(Settings, InfoPlistStringsHoldingANulAreLeftOut) {
  using namespace std::string_literals;
  // The s suffix makes std::string pieces that carry their length; as plain C strings the text
  // would end at the first NUL.
  const std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Hello</string>
<key>KivojsDebug</key><string>o)"s + "\0"s + R"(pen</string>
<key>KivojsUserAgent</key><string>)"s + "\0"s + R"(</string>
<key>KivojsNoMainWindow</key><true/>
</dict></plist>)"s;
  const InfoDict d = parse_info_plist(plist);
  ASSERT_TRUE(d.str("CFBundleName"));
  EXPECT_EQ(*d.str("CFBundleName"), "Hello");
  // The value is dropped whole, not cut to "o" at the NUL, and the entries around it are still
  // read.
  EXPECT_FALSE(d.str("KivojsDebug"));
  EXPECT_FALSE(d.str("KivojsUserAgent"));
  EXPECT_TRUE(d.flag("KivojsNoMainWindow"));
}

TEST(Bundle, AppliesOnlyToAppDirectoriesWithAPage) {
  // Two things are needed: a path ending in .app, and either a KivojsUrl with text in it or the
  // KivojsNoMainWindow flag.
  InfoDict url = dict({{"KivojsUrl", "https://x"}});
  InfoDict empty_url = dict({{"KivojsUrl", ""}});
  InfoDict windowless;
  windowless.bools["KivojsNoMainWindow"] = true;
  EXPECT_TRUE(bundle_applies("/nowhere/A.app", url));
  EXPECT_TRUE(bundle_applies("/nowhere/A.app", windowless));
  EXPECT_FALSE(bundle_applies("/nowhere/A.app", empty_url));
  EXPECT_FALSE(bundle_applies("/nowhere/A.appx", url));
  EXPECT_FALSE(bundle_applies("/nowhere/A", windowless));
}

}  // namespace
}  // namespace kivo
