/*
 * Checks how window chrome requests are read and what is derived from them: the visible controls,
 * the hidden title bar, the material number and the position of the controls. A request comes
 * either from a CHROME line or from a value in the bundle, and both end in the same ChromeReq.
 * Title bar and position tests also use process-wide globals such as g_traffic_pos, so they set or
 * clear what they depend on. The last test changes the process locale and has to put it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/numbers.h"
#include "windows/chrome.h"

namespace kivo {
namespace {

// The cast and the dereference are unchecked, so call this only after parse_chrome has returned
// true. The reference is valid until the pointer gets its next record.
const ChromeReq& chrome(const std::unique_ptr<Req>& r) { return static_cast<const ChromeReq&>(*r); }

// A line without an @ id is for the window main. Fields go by position: the seventh is skipped,
// the eighth is the position, and whatever follows is dropped. Missing fields stay empty.
TEST(Chrome, Lines) {
  std::unique_ptr<Req> out;
  ASSERT_TRUE(parse_chrome("CHROME 0\tnone\t1\thud\t1\t1\tignored\t20,30\textra", out));
  const ChromeReq& a = chrome(out);
  EXPECT_EQ(a.win, "main");
  EXPECT_EQ(a.frame, "0");
  EXPECT_EQ(a.window_controls, "none");
  EXPECT_EQ(a.transparent, "1");
  EXPECT_EQ(a.vibrancy, "hud");
  EXPECT_EQ(a.square_corners, "1");
  EXPECT_EQ(a.accepts_first_mouse, "1");
  EXPECT_EQ(a.window_controls_pos, "20,30");

  ASSERT_TRUE(parse_chrome("CHROME@w2 \tclose", out));
  EXPECT_EQ(chrome(out).win, "w2");
  EXPECT_EQ(chrome(out).frame, "");
  EXPECT_EQ(chrome(out).window_controls, "close");
  EXPECT_EQ(chrome(out).window_controls_pos, "");

  // Fields are not unescaped.
  ASSERT_TRUE(parse_chrome("CHROME a\\tb", out));
  EXPECT_EQ(chrome(out).frame, "a\\tb");

  EXPECT_FALSE(parse_chrome("CHROME@w2", out)) << "no space after the id";
}

// The bundle value lacks the skipped seventh field of the line, so here the position itself is
// seventh. Reading it with the line's layout would lose the position.
TEST(Chrome, BundleValueHasNoUnreadField) {
  const ChromeReq r = chrome_from_bundle_value("0\tclose\t1\tsidebar\t0\t1\t12,14");
  EXPECT_EQ(r.win, "main");
  EXPECT_EQ(r.frame, "0");
  EXPECT_EQ(r.accepts_first_mouse, "1");
  EXPECT_EQ(r.window_controls_pos, "12,14");
  const ChromeReq shorter = chrome_from_bundle_value("0");
  EXPECT_EQ(shorter.frame, "0");
  EXPECT_EQ(shorter.window_controls, "");
}

// Names are found anywhere in the text, which is why separators and order do not matter and
// closeable still turns on close.
TEST(Chrome, ControlsByName) {
  struct Case {
    const char* text;
    Controls want;
  } cases[] = {
      {"all", {true, true, true}},
      {"none", {false, false, false}},
      {"close", {true, false, false}},
      {"close,minimize", {true, true, false}},
      {"maximize minimize", {false, true, true}},
      {"true", {false, false, false}},  // names none of the three
      {"closeable", {true, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(controls_for(c.text), c.want) << c.text;
}

// The second argument is true for the first window. For other windows the request alone decides,
// and an empty controls field does not hide the bar. For the first window the stored flags count:
// the same request hides the bar while g_chrome_traffic is false.
TEST(Chrome, TitleBarHiddenForOtherWindowsOnlyFromOneRequest) {
  ChromeReq r;
  r.frame = "0";
  r.window_controls = "none";
  EXPECT_TRUE(titlebar_hidden_after(r, false));
  r.window_controls = "";
  EXPECT_FALSE(titlebar_hidden_after(r, false));

  // The first window remembers the frame from an earlier request.
  g_chrome_frameless = true;
  g_chrome_traffic = false;
  EXPECT_TRUE(titlebar_hidden_after(r, true));
  g_chrome_traffic = true;
  EXPECT_FALSE(titlebar_hidden_after(r, true));
  g_chrome_frameless = false;
}

// Unknown, empty and wrongly cased names all give 7, the same as sidebar.
TEST(Chrome, Materials) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"titlebar", 3}, {"selection", 4}, {"menu", 5},       {"popover", 6},  {"sidebar", 7},
      {"header", 10},  {"sheet", 11},    {"window", 12},    {"hud", 13},     {"fullscreen", 15},
      {"tooltip", 17}, {"content", 18},  {"underwindow", 21}, {"underpage", 22},
      {"glass", 7},    {"", 7},          {"HUD", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(material_for(c.name), c.want) << c.name;
}

TEST(Chrome, ControlPositions) {
  struct Case {
    const char* text;
    std::optional<Point> want;
  } cases[] = {
      {"20,30", Point{20, 30}},
      {" 20.5, 7", Point{20.5, 7}},
      {"-4,+3e1", Point{-4, 30}},
      {"20,30,40", Point{20, 30}},
      {"20 ,30", std::nullopt},  // the comma must follow the number
      {"20", std::nullopt},
      {"20,", std::nullopt},
      {"x,1", std::nullopt},
      {"default", std::nullopt},
      {"inf,1", std::nullopt},  // not a place, and not writable as JSON
      {"1,nan", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_traffic_pos(c.text), c.want) << c.text;
}

// Numbers have six significant digits, so 1234567 becomes 1.23457e+06 while 100000 is written in
// full.
TEST(Chrome, ControlPositionJson) {
  g_traffic_pos.clear();
  EXPECT_EQ(traffic_pos_json("w"), "null");
  struct Case {
    Point p;
    const char* want;
  } cases[] = {
      {{20, 20}, "{\"x\":20,\"y\":20}"},
      {{20.5, -3.25}, "{\"x\":20.5,\"y\":-3.25}"},
      {{1234567, 0.1}, "{\"x\":1.23457e+06,\"y\":0.1}"},
      {{1.0 / 3, 100000}, "{\"x\":0.333333,\"y\":100000}"},
  };
  for (const auto& c : cases) {
    g_traffic_pos["w"] = c.p;
    EXPECT_EQ(traffic_pos_json("w"), c.want);
  }
  g_traffic_default["w"] = {8, 8};
  // Forgetting a window has to clear both maps, the position and the default.
  forget_traffic_pos("w");
  EXPECT_EQ(traffic_pos_json("w"), "null");
  EXPECT_FALSE(g_traffic_default.count("w"));
}

// The toolkit puts the process in the user's locale; numbers on the wire
// keep their decimal point.
TEST(Chrome, NumbersIgnoreTheLocale) {
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (!set) {
    // Not installed: build it for this test from the system's sources.
    char dir[] = "/tmp/kivo-locale-XXXXXX";
    // mkdtemp writes the final name into dir, which therefore has to be a writable array.
    if (mkdtemp(dir)) {
      const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir +
                              "/de_DE.UTF-8 >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        // glibc looks in LOCPATH for locales, so the second setlocale call can find the one just
        // built.
        setenv("LOCPATH", dir, 1);
        set = std::setlocale(LC_ALL, "de_DE.UTF-8");
      }
    }
  }
  if (!set) GTEST_SKIP() << "no locale with a decimal comma can be had";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%g", 0.5);
  // Proves that the locale really is in force; with a decimal point here, the checks below would
  // pass without testing anything.
  ASSERT_STREQ(probe, "0,5") << "the locale should use a decimal comma";
  g_traffic_pos["w"] = {20.5, 1.25};
  EXPECT_EQ(traffic_pos_json("w"), "{\"x\":20.5,\"y\":1.25}");
  EXPECT_EQ(parse_traffic_pos("20.5,1.25"), (Point{20.5, 1.25}));
  // The locale belongs to the whole process and would change number formatting in tests that run
  // later.
  std::setlocale(LC_ALL, "C");
  g_traffic_pos.clear();
}

}  // namespace
}  // namespace kivo
