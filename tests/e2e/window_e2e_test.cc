// The first window: title, content size, top-left kept, centring.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kivo::test {
namespace {

struct Size {
  int w, h;
};

std::optional<XWindowInfo> wait_title(Backend& b, const std::string& title) {
  // Title and visibility have to hold at once, so a window that has the title but is not yet shown
  // does not count.
  return wait_window(b.launcher().pid(), [&](const XWindowInfo& w) {
    return w.title == title && w.viewable;
  });
}

TEST(FirstWindow, DefaultsTitleSizeAndCentre) {
  Backend b;
  ASSERT_TRUE(b.start());
  // The X window holds the menu bar as well as the page, so its height is the content's 640 plus
  // the bar.
  auto w = wait_window(b.launcher().pid(), [](const XWindowInfo& w) {
    return w.title == "kivojs" && w.height == 640 + kMenuBarHeight;
  });
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 960);
  EXPECT_EQ(w->height, 640 + kMenuBarHeight);
  // Centred on the 1280x800 test screen.
  EXPECT_NEAR(w->x, (1280 - 960) / 2, 2);
  // That is x 160 and y 80, give or take 2 pixels; the y sum uses the content height alone,
  // without the menu bar.
  EXPECT_NEAR(w->y, (800 - 640) / 2, 2);
}

TEST(FirstWindow, TitleAndSizeArguments) {
  // A width alone keeps the default height of 640. Without a readable width both defaults apply:
  // "x300" gives 960x640, its 300 unused.
  struct Case {
    std::string size_arg;
    Size want;
  } cases[] = {{"700x500", {700, 500}}, {"800", {800, 640}}, {"x300", {960, 640}},
               {"big", {960, 640}}};
  for (const auto& c : cases) {
    Backend b;
    ASSERT_TRUE(b.start(page_path("hello.html"), {"My App", c.size_arg}));
    auto w = wait_window(b.launcher().pid(), [&](const XWindowInfo& w) {
      return w.title == "My App" && w.height == c.want.h + kMenuBarHeight;
    });
    ASSERT_TRUE(w) << c.size_arg;
    EXPECT_EQ(w->width, c.want.w) << c.size_arg;
    EXPECT_EQ(w->height, c.want.h + kMenuBarHeight) << c.size_arg;
  }
}

TEST(FirstWindow, TitleCommandsChangeTheRealWindow) {
  Backend b;
  ASSERT_TRUE(b.start());
  // In C++ this is a backslash followed by an n, two characters and not a line break.
  b.send("TITLE plain \\n kept");
  ASSERT_TRUE(wait_title(b, "plain \\n kept")) << "backslashes are shown as sent";
  // No id, "main" and an empty id all reach the first window.
  b.send("TITLE@main via id");
  ASSERT_TRUE(wait_title(b, "via id"));
  b.send("TITLE@ empty id");
  ASSERT_TRUE(wait_title(b, "empty id"));
  b.send("TITLE@nosuch ignored");
  b.send("TITLE after");
  ASSERT_TRUE(wait_title(b, "after"));
}

TEST(FirstWindow, SizeCommandsResizeContentKeepingTopLeft) {
  Backend b;
  ASSERT_TRUE(b.start());
  auto before = wait_window(b.launcher().pid(), [](const XWindowInfo& w) {
    return w.title == "kivojs" && w.height == 640 + kMenuBarHeight;
  });
  ASSERT_TRUE(before);
  const int bar = kMenuBarHeight;

  // The rows run on one window and build on each other, so their order matters: "SIZE 0 500"
  // expects the 640x480 set just before it. "SIZE 800" comes after a height of 300 and still
  // expects 640, so a missing height means the default and not the current one.
  struct Case {
    std::string line;
    Size want;
  } cases[] = {
      {"SIZE 500 300", {500, 300}},
      {"SIZE 800", {800, 640}},          // missing height keeps 640
      {"SIZE@main 700", {700, 400}},     // the @ form defaults to 400
      {"SIZE@ 640 480", {640, 480}},     // the empty id is the first window
      {"SIZE 0 500", {640, 480}},        // zero: no change
      {"SIZE 500 -1", {640, 480}},       // negative: no change
      {"SIZE@nosuch 300 300", {640, 480}},
      {"SIZE abc", {960, 640}},          // nothing parses: both defaults
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new title per row marks that its size line has been handled, which is the only sign to
    // wait for when the size should not change.
    std::string tag = "step " + std::to_string(++n);
    b.send(c.line);
    b.send("TITLE " + tag);  // runs after the size line, in order
    auto w = wait_window(b.launcher().pid(), [&](const XWindowInfo& w) {
      return w.title == tag && w.width == c.want.w && w.height == c.want.h + bar;
    });
    ASSERT_TRUE(w && w->title == tag) << c.line;
    EXPECT_EQ(w->width, c.want.w) << c.line;
    EXPECT_EQ(w->height, c.want.h + bar) << c.line;
    // Compared with the place before the first row, so even a small drift adding up over the rows
    // would show.
    EXPECT_EQ(w->x, before->x) << c.line;
    EXPECT_EQ(w->y, before->y) << c.line;
  }
}

TEST(FirstWindow, ClosingItEndsTheApp) {
  Backend b;
  ASSERT_TRUE(b.start());
  auto w = wait_title(b, "kivojs");
  ASSERT_TRUE(w);
  request_close(w->id);
  // Closing the only window ends the launcher with status 0, and no further line follows within
  // two seconds.
  EXPECT_EQ(b.wait_exit(), 0);
  EXPECT_FALSE(b.read_line(2s)) << "the link just closes";
}

}  // namespace
}  // namespace kivo::test
