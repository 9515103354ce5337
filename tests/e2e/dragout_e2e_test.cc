// Files dragged out of a page: the page's press is held (xdotool), the
// test answers with "DRAGOUT" as a backend would, then moves the pointer
// over a GTK window that takes drops and lets go there.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"

namespace kivo::test {
namespace {

class DragOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!path_exists("/usr/bin/xdotool")) GTEST_SKIP() << "needs xdotool";
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_page_ready());
    // The page reports its presses, as a page starting a drag would.
    b.send(eval("addEventListener('mousedown', () => __invoke('down'))"));
    win = wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
    ASSERT_TRUE(win);
    dropped = b.dir() + "/dropped";
    target = Process({"/bin/sh", "-c", std::string("exec ") + KIVO_DROP_TARGET + " " +
                                           std::to_string(win->x + win->width + 40) + " " +
                                           std::to_string(win->y) + " > " + dropped},
                     {});
    auto t = wait_window_titled(target.pid(), "drop target");
    ASSERT_TRUE(t && t->viewable);
    target_win = *t;
    write_file(b.dir() + "/a.txt", "a");
    write_file(b.dir() + "/b c.txt", "b");
  }

  // Presses in the page, waits for the page to have it, sends `line`,
  // then drags over the target and lets go.
  void drag(const std::string& line, bool press = true) {
    xdotool("mousemove " + std::to_string(win->x + 100) + " " + std::to_string(win->y + 100));
    if (press) {
      xdotool("mousedown 1");
      while (auto l = b.read_line())
        if (l->find("[\"down\"") != std::string::npos) break;
    }
    b.send(line);
    // A command sent after it has run once its answer is here.
    b.send("KEYSTROKE sync nokey");
    while (auto l = b.read_line())
      if (l->rfind("GOT sync ", 0) == 0) break;
    const int tx = target_win.x + target_win.width / 2, ty = target_win.y + target_win.height / 2;
    for (int k = 1; k <= 10; ++k)
      xdotool("mousemove " + std::to_string(win->x + 100 + (tx - win->x - 100) * k / 10) + " " +
              std::to_string(win->y + 100 + (ty - win->y - 100) * k / 10));
    xdotool("mousemove " + std::to_string(tx + 1) + " " + std::to_string(ty + 1));
    if (press) xdotool("mouseup 1");
  }

  // What the target has taken so far, drop by drop.
  std::vector<std::vector<std::string>> drops(size_t n) {
    std::vector<std::vector<std::string>> out;
    poll_until([&] {
      out.clear();
      std::ifstream in(dropped);
      std::vector<std::string> cur;
      for (std::string l; std::getline(in, l);) {
        if (l == "ready") continue;
        if (l == "--") {
          out.push_back(cur);
          cur.clear();
        } else {
          cur.push_back(l);
        }
      }
      return out.size() >= n;
    }, 20s);
    return out;
  }

  Backend b;
  Process target;
  std::optional<XWindowInfo> win;
  XWindowInfo target_win;
  std::string dropped;
};

TEST_F(DragOut, FilesDragFromTheHeldPressToAnotherApplication) {
  const std::string a = "file://" + b.dir() + "/a.txt", bc = "file://" + b.dir() + "/b%20c.txt";
  // No button held: nothing is dragged.
  drag("DRAGOUT@main \t" + b.dir() + "/a.txt", false);
  // Held: both files, in order; empty fields are skipped.
  drag("DRAGOUT@main \t" + b.dir() + "/a.txt\t\t" + b.dir() + "/b c.txt");
  // Without a window id, with an image that does not load.
  drag("DRAGOUT /nonexistent.png\t" + b.dir() + "/b c.txt");
  const auto got = drops(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{a, bc}));
  EXPECT_EQ(got[1], (std::vector<std::string>{bc}));
}

TEST_F(DragOut, LinesThatNameNothingStartNoDrag) {
  const std::string a = "file://" + b.dir() + "/a.txt";
  drag("DRAGOUT@nowindow \t" + b.dir() + "/b c.txt");
  drag("DRAGOUT@main \t\t");
  drag("DRAGOUT@main");  // no space after the id: not a command
  drag("DRAGOUT@main \t" + b.dir() + "/a.txt");
  const auto got = drops(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<std::string>{a});
}

}  // namespace
}  // namespace kivo::test
