/*
 * Checks the lines for window state, the choice between dark and light, and the locale JSON, all
 * computed from plain values. Only winstate_line remembers earlier calls: g_last_winstate keeps
 * the last state by window, so its test clears it before and after.
 */
#include <gtest/gtest.h>

#include "windows/state_events.h"

namespace kivo {
namespace {

TEST(WinState, JsonAndRepeats) {
  g_last_winstate.clear();
  WinStateFacts f;
  f.focused = true;
  EXPECT_EQ(winstate_line("w", f),
            "WINSTATE w {\"fullscreen\":false,\"maximized\":false,\"minimized\":false,"
            "\"focused\":true}");
  EXPECT_FALSE(winstate_line("w", f)) << "the same state is sent once";
  EXPECT_TRUE(winstate_line("other", f)) << "per window";
  // With both set only fullscreen is reported; maximized goes out as false.
  f.fullscreen = f.maximized = true;
  EXPECT_EQ(winstate_line("w", f),
            "WINSTATE w {\"fullscreen\":true,\"maximized\":false,\"minimized\":false,"
            "\"focused\":true}");
  g_last_winstate.erase("w");  // the window closed
  EXPECT_TRUE(winstate_line("w", f)) << "a window opened again starts afresh";
  g_last_winstate.clear();
}

TEST(Theme, Decision) {
  // A first argument of 1 is dark and 2 is light, whatever the others say. At 0 the flag can make
  // it dark, and without a value a theme name ending in -dark or :dark does.
  EXPECT_TRUE(theme_is_dark(1u, false, "Adwaita"));
  EXPECT_FALSE(theme_is_dark(2u, true, "Adwaita-dark"));
  EXPECT_TRUE(theme_is_dark(0u, true, "Adwaita"));
  EXPECT_TRUE(theme_is_dark(std::nullopt, false, "Adwaita-dark"));
  EXPECT_TRUE(theme_is_dark(std::nullopt, false, "Adwaita:dark"));
  EXPECT_FALSE(theme_is_dark(std::nullopt, false, "Adwaita"));
}

TEST(Locale, Json) {
  LocaleFacts f;
  EXPECT_EQ(locale_json(f),
            "{\"language\":\"en\",\"languages\":[],\"system\":[],\"region\":null,\"timeZone\":\"\"}");
  f.languages = {"de-AT", "en"};
  f.region = "AT";
  f.time_zone = "Europe/Vienna";
  EXPECT_EQ(locale_json(f),
            "{\"language\":\"de-AT\",\"languages\":[\"de-AT\",\"en\"],\"system\":[\"de-AT\",\"en\"],"
            "\"region\":\"AT\",\"timeZone\":\"Europe/Vienna\"}");
  // Until system is set it repeats languages; from here on it is a list of its own.
  f.system = std::vector<std::string>{"fr"};
  EXPECT_NE(locale_json(f).find("\"system\":[\"fr\"]"), std::string::npos);
}

TEST(Locale, FromPosixNames) {
  // Encoding and modifier are cut off before repeats are dropped, so the first two names give a
  // single de-AT. C and POSIX name no language.
  EXPECT_EQ(languages_from_posix({"de_AT.UTF-8@euro", "de_AT", "de", "C", "POSIX", "en_US.utf8"}),
            (std::vector<std::string>{"de-AT", "de", "en-US"}));
  EXPECT_EQ(region_from_posix("pt_BR.UTF-8"), "BR");
  EXPECT_EQ(region_from_posix("C.UTF-8"), std::nullopt);
}

}  // namespace
}  // namespace kivo
