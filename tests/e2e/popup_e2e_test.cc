// A page's new window is refused, sent to the browser or opened as a popup
// window of the app, as the popup setting and the backend's answer say.
#include <gtest/gtest.h>

#include "web_policy.h"

namespace kivo::test {
namespace {

// The page opens `url` with `features` when clicked (a person's click: the
// engine opens no window without one). Gives the lines read meanwhile;
// empty when the page never saw the click.
std::vector<std::string> open_by_click(Backend& b, const std::string& url,
                                       const std::string& features = "") {
  return click_page(b, "window.open('" + url + "', '_blank', '" + features + "');");
}

// Modes and answers: what opens where, and what the backend hears.
TEST(Popups, ModesAndAnswers) {
  struct Case {
    const char* mode;     // KIVOJS_POPUPS
    const char* answer;   // nullptr: none
    const char* dflt;     // the question's default
    const char* action;   // the event's
    bool opened;          // in the browser
  } cases[] = {
      {"", nullptr, "external", "external", true},
      {"", "window", "external", "external", true},  // the mode decides
      {"", "deny", "external", "deny", false},
      {"deny", nullptr, "deny", "deny", false},
      {"deny", "external", "deny", "external", true},
      {"tabs \"later\"", "whatever", "tabs \"later\"", "tabs \\\"later\\\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + (c.answer ? c.answer : "no answer"));
    TestDesktop desktop;
    Backend b;
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, desktop.env({{"KIVOJS_POPUPS", c.mode}})));
    ASSERT_TRUE(b.wait_page_ready());
    const std::string url = "http://example.invalid/popup?x=1";
    auto seen = open_by_click(b, url);
    ASSERT_FALSE(seen.empty());
    auto q = next_line(b, seen, starts_with_and_has("POPUPQ "));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, "POPUPQ p1 -\tmain\t" + url + "\t" + c.dflt);
    if (c.answer) b.send(std::string("POPUPR p1 ") + c.answer);
    auto lines = lines_until(b, starts_with_and_has("POPUP "));
    ASSERT_TRUE(matched(lines, starts_with_and_has("POPUP ")));
    EXPECT_EQ(lines.back(), "POPUP {\"window\":null,\"url\":\"" + url + "\",\"action\":\"" +
                                c.action + "\"}");
    // A second request, let go to the browser: once it is there, the first
    // would be too.
    const std::string mark = "http://example.invalid/mark";
    seen = open_by_click(b, mark);
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(next_line(b, seen, starts_with_and_has("POPUPQ p2 ")));
    b.send("POPUPR p2 external");
    ASSERT_TRUE(desktop.wait_opened(mark));
    bool opened = false;
    for (const auto& u : desktop.opened()) opened |= u == url;
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(count_windows(b.launcher().pid()), 1);
  }
}

// In window mode the popup is a window of the app, sized from the page's
// request, shown once the backend let it be; its page talks as "popup1".
TEST(Popups, WindowModeSizes) {
  struct Case {
    const char* features;
    int width, height;
    int x, y;  // -1: centred on the 1280 x 800 screen
  } cases[] = {
      {"width=300,height=200", 300, 200, -1, -1},
      {"width=100,height=200", 900, 200, -1, -1},
      {"", 900, 600, -1, -1},
      {"left=40,top=30,width=400,height=300", 400, 300, 40, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    TestDesktop desktop;
    HttpProbe http;
    http.serve("/pop", "<!doctype html><title>pop page</title>popup");
    Backend b;
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, desktop.env({{"KIVOJS_POPUPS", "window"}})));
    ASSERT_TRUE(b.wait_page_ready());
    const std::string url = http.url("/pop");
    auto seen = open_by_click(b, url, c.features);
    ASSERT_FALSE(seen.empty());
    auto q = next_line(b, seen, starts_with_and_has("POPUPQ "));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, "POPUPQ p1 popup1\tmain\t" + url + "\twindow");
    // Not shown before the answer.
    EXPECT_EQ(count_windows(b.launcher().pid()), 1);
    b.send("POPUPR p1 window");
    auto lines = lines_until(b, [&](const std::string& l) {
      if (l.rfind("NAVQ ", 0) == 0) b.send("NAVR " + l.substr(5, l.find(' ', 5) - 5) + " allow");
      return l.rfind("POPUP ", 0) == 0;
    });
    ASSERT_TRUE(matched(lines, starts_with_and_has("POPUP ")));
    EXPECT_EQ(lines.back(),
              "POPUP {\"window\":\"popup1\",\"url\":\"" + url + "\",\"action\":\"window\"}");
    // The popup's title follows its page once loaded.
    auto w = wait_window_titled(b.launcher().pid(), "pop page", [&](const XWindowInfo& i) {
      return i.viewable && i.width == c.width && i.height == c.height;
    });
    ASSERT_TRUE(w) << b.launcher().stderr_text();
    EXPECT_EQ(w->width, c.width);
    EXPECT_EQ(w->height, c.height);
    EXPECT_EQ(w->x, c.x < 0 ? (1280 - c.width) / 2 : c.x);
    EXPECT_EQ(w->y, c.y < 0 ? (800 - c.height) / 2 : c.y);
    // Its page's calls arrive as the popup's.
    b.send(eval("__invoke('from the popup')", "popup1"));
    lines = lines_until(b, starts_with_and_has("CALL ", "from the popup"));
    ASSERT_TRUE(matched(lines, starts_with_and_has("CALL popup1:", "from the popup")));
  }
}

// Refused by the backend, the hidden popup closes (the backend hears
// "WINCLOSED"); asked to go to the browser, it goes there instead.
TEST(Popups, WindowModeRefused) {
  struct Case {
    const char* answer;
    bool opened;
  } cases[] = {{"deny", false}, {"external", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TestDesktop desktop;
    Backend b;
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, desktop.env({{"KIVOJS_POPUPS", "window"}})));
    ASSERT_TRUE(b.wait_page_ready());
    const std::string url = "http://example.invalid/refused";
    auto seen = open_by_click(b, url);
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(next_line(b, seen, starts_with_and_has("POPUPQ p1 popup1")));
    b.send(std::string("POPUPR p1 ") + c.answer);
    auto lines = lines_until(b, starts_with_and_has("POPUP "));
    ASSERT_TRUE(matched(lines, starts_with_and_has("POPUP ")));
    EXPECT_EQ(lines.back(), "POPUP {\"window\":\"popup1\",\"url\":\"" + url + "\",\"action\":\"" +
                                c.answer + "\"}");
    EXPECT_TRUE(find_line(lines, "WINCLOSED popup1"));
    if (c.opened) EXPECT_TRUE(desktop.wait_opened(url));
    // The next popup takes the next number.
    seen = open_by_click(b, url);
    ASSERT_FALSE(seen.empty());
    auto q2 = next_line(b, seen, starts_with_and_has("POPUPQ "));
    ASSERT_TRUE(q2);
    EXPECT_EQ(q2->rfind("POPUPQ p2 popup2\t", 0), 0u) << *q2;
    EXPECT_EQ(count_windows(b.launcher().pid()), 1);
    if (!c.opened) EXPECT_TRUE(desktop.opened().empty());
  }
}

}  // namespace
}  // namespace kivo::test
