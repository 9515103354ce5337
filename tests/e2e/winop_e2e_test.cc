// "WINOP" against real windows, read back from the X server or the page.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kivo::test {
namespace {

class Winop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_page_ready());
  }
  pid_t pid() { return b.launcher().pid(); }
  std::optional<XWindowInfo> when(const std::string& title,
                                  const std::function<bool(const XWindowInfo&)>& pred) {
    return wait_window_titled(pid(), title, pred);
  }
  std::optional<std::string> next_call() {
    while (auto line = b.read_line())
      if (line->rfind("CALL ", 0) == 0) return line;
    return std::nullopt;
  }
  Backend b;
};

TEST_F(Winop, GeometryOperations) {
  struct Case {
    std::string line;
    int x, y, w, h;  // the first window afterwards; -1: whatever it was
  } cases[] = {
      {"WINOP pos 10 20", 10, 20, 960, 640},
      {"WINOP@main pos 30 40", 30, 40, 960, 640},
      {"WINOP pos 5", 30, 40, 960, 640},                 // one number: nothing
      {"WINOP center", 160, 67, 960, 640},  // the whole window, bar included
      {"WINOP minsize 1000x300", 160, 67, 1000, 640},    // grows where too small
      {"WINOP minsize 0x900", 160, 67, 1000, 640},       // both must be > 0
      {"WINOP pos -5000 20", -5000, 20, 1000, 640},
      {"WINOP onscreen", 0, 20, 1000, 640},               // back on the screen
      {"WINOP@nosuch pos 1 1", 0, 20, 1000, 640},
      {"WINOP nonsense", 0, 20, 1000, 640},
  };
  const int bar = kMenuBarHeight;
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = "geometry " + std::to_string(++n);
    b.send(c.line);
    b.send("TITLE " + tag);
    auto w = when(tag, [&](const XWindowInfo& w) {
      return w.x == c.x && w.y == c.y && w.width == c.w && w.height == c.h + bar;
    });
    ASSERT_TRUE(w) << c.line;
    EXPECT_EQ(w->x, c.x) << c.line;
    EXPECT_EQ(w->y, c.y) << c.line;
    EXPECT_EQ(w->width, c.w) << c.line;
    EXPECT_EQ(w->height, c.h + bar) << c.line;
  }
}

TEST_F(Winop, HideShowAndHideOnClose) {
  auto visible = [&](bool v) {
    return when("kivojs", [&](const XWindowInfo& w) { return w.viewable == v; });
  };
  b.send("WINOP hidewin");
  ASSERT_TRUE(visible(false) && !visible(false)->viewable);
  b.send("WINOP show");
  ASSERT_TRUE(visible(true) && visible(true)->viewable);
  b.send("WINOP hide");
  ASSERT_TRUE(visible(false) && !visible(false)->viewable);
  b.send("WINOP show 0");
  ASSERT_TRUE(visible(true) && visible(true)->viewable);

  b.send("WINOP hideonclose 1");
  b.send("EVAL __invoke('synced')");  // the operation has run once this answers
  ASSERT_TRUE(next_call());
  request_close(visible(true)->id);
  ASSERT_TRUE(visible(false) && !visible(false)->viewable);
  EXPECT_TRUE(b.launcher().running());
  b.send("WINOP show");
  ASSERT_TRUE(visible(true) && visible(true)->viewable);
  b.send("WINOP hideonclose 0");
  b.send("EVAL __invoke('synced again')");
  ASSERT_TRUE(next_call());
  request_close(visible(true)->id);
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST_F(Winop, ZoomFactorScalesThePage) {
  struct Case {
    std::string op;
    int inner_width;  // CSS pixels across the 960-point view
  } cases[] = {{"zoomfactor 2", 480}, {"zoomfactor 9", 480}, {"zoomfactor 0.1", 480},
               {"zoomfactor x", 480}, {"zoomfactor 0.5", 1920}, {"zoomfactor 1", 960}};
  for (const auto& c : cases) {
    b.send("WINOP " + c.op);
    b.send("EVAL __invoke('w ' + window.innerWidth)");
    auto line = next_call();
    ASSERT_TRUE(line) << c.op;
    EXPECT_NE(line->find("\"w " + std::to_string(c.inner_width) + "\""), std::string::npos)
        << c.op << ": " << *line;
  }
}

TEST_F(Winop, SecondaryWindowsHideAndMoveOnTheirOwn) {
  b.send("WINOPEN s\t" + page_path("hello.html") + "\tSide\t300x200");
  ASSERT_TRUE(when("Side", [](const XWindowInfo& w) { return w.viewable; }));
  b.send("WINOP@s pos 7 9");
  auto s = when("Side", [](const XWindowInfo& w) { return w.x == 7 && w.y == 9; });
  ASSERT_TRUE(s && s->x == 7 && s->y == 9);
  b.send("WINOP@s hide");
  ASSERT_TRUE(when("Side", [](const XWindowInfo& w) { return !w.viewable; }));
  auto main = when("kivojs", [](const XWindowInfo& w) { return w.viewable; });
  EXPECT_TRUE(main && main->viewable) << "hiding a secondary window leaves the app";
  b.send("WINOPEN s\t" + page_path("hello.html"));  // its id shows it again
  EXPECT_TRUE(when("Side", [](const XWindowInfo& w) { return w.viewable; }));
}

TEST(WinopWindowless, OnlyAppWideOperationsApply) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"KIVOJS_NO_MAIN_WINDOW", "1"}}));
  for (const char* op : {"WINOP hide", "WINOP show", "WINOP show 0", "WINOP presence 0",
                         "WINOP presence 1", "WINOP pos 1 1", "WINOP zoomfactor 2",
                         "WINOP center", "WINOP onscreen", "WINOP fullscreen"})
    b.send(op);
  b.send("WINOPEN w\t" + page_path("hello.html") + "\tAlone");
  EXPECT_TRUE(wait_window_titled(b.launcher().pid(), "Alone"));
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace
}  // namespace kivo::test
