// Lines a broken or hostile backend may send: ids holding a NUL, menus
// nested tens of thousands deep, sizes at the edge of 32 bits or far past
// any screen. Each is absorbed; the launcher keeps answering page calls and
// its windows stay within what the display can hold.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kivo::test {
namespace {

using namespace std::string_literals;

// Twice the 1280x800 test screen: the most a window is given.
constexpr int kMaxW = 2 * 1280, kMaxH = 2 * 800;

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_page_ready());
  }
  pid_t pid() { return b.launcher().pid(); }

  // A page call round trip: the launcher ran every line sent before it and
  // still answers.
  bool answers(const std::string& word) {
    b.send(eval("__invoke('" + word + "')"));
    while (auto line = b.read_line())
      if (line->rfind("CALL main:", 0) == 0 && line->find("\"" + word + "\"") != std::string::npos)
        return true;
    return false;
  }
  Backend b;
  const std::string page = page_path("hello.html");
};

TEST_F(Hostile, IdsHoldingANulOpenNothingAndActOnNothing) {
  b.send("WINOPEN a\0b\t"s + page + "\tNul window");
  b.send("WINOPEN ok\t" + page + "\tFine");
  // Windows are mapped in the order they are opened.
  ASSERT_TRUE(wait_window_titled(pid(), "Fine"));
  for (const auto& w : list_windows(pid())) EXPECT_NE(w.title, "Nul window");

  // What once left a registry entry behind a freed window.
  b.send("WINCLOSE a\0b"s);
  b.send("TITLE@a\0b Hijacked"s);
  b.send("SIZE@a\0b 300 200"s);
  b.send("WINOP@a\0b hide"s);
  b.send("MENUBEGIN@a\0b"s);
  b.send("MENUEND");
  ASSERT_TRUE(answers("after nul ids"));
  for (const auto& w : list_windows(pid())) EXPECT_NE(w.title, "Hijacked");
  EXPECT_TRUE(wait_window_titled(pid(), "Fine"));

  b.send("WINCLOSE ok");
  std::optional<std::string> closed;
  while ((closed = b.read_line()) && closed->rfind("WINCLOSED", 0) != 0) {
  }
  EXPECT_EQ(closed, "WINCLOSED ok");
  ASSERT_TRUE(answers("after close"));
}

TEST_F(Hostile, MenusNestedFiftyThousandDeep) {
  constexpr int kLevels = 50000;
  std::string subs;
  for (int i = 0; i < kLevels; ++i) subs += "SUB s" + std::to_string(i) + "\n";
  const struct {
    const char* what;
    std::string begin, end;
  } blocks[] = {
      {"menu bar", "MENUBEGIN\nMENU Deep\n", "MENUEND\n"},
      {"window bar", "MENUBEGIN@main\nMENU Deep\n", "MENUEND\n"},
      {"tray", "TRAYBEGIN Deep\n", "TRAYEND\n"},
      {"context menu", "CTXBEGIN\n", "CTXEND\n"},
  };
  for (const auto& block : blocks) {
    b.send_raw(block.begin + subs + "ITEM leaf\n" + block.end);
    ASSERT_TRUE(answers(std::string("after ") + block.what))
        << block.what << "\n" << b.launcher().stderr_text();
  }
  EXPECT_TRUE(b.launcher().running());
}

TEST_F(Hostile, SizesAreHeldToTheDisplay) {
  const int bar = kMenuBarHeight;
  struct Case {
    std::string line;
    std::string title;  // the window to look at
    int w, h;           // its X window afterwards, bar included
  } cases[] = {
      {"SIZE 100 2147483647", "kivojs", 100, kMaxH},
      {"SIZE 40000 40000", "kivojs", kMaxW, kMaxH},
      {"SIZE 500 300", "kivojs", 500, 300 + bar},
      {"SIZE 2147483647 2147483647", "kivojs", kMaxW, kMaxH},
      {"SIZE 500 300", "kivojs", 500, 300 + bar},
      {"WINOP minsize 2147483647x2147483647", "kivojs", kMaxW, kMaxH},
      {"WINOPEN big\t" + page + "\tBig\t100x2147483647", "Big", 100, kMaxH},
      {"SIZE@big 300 2147483647", "Big", 300, kMaxH},
      {"SIZE@big 40000 40000", "Big", kMaxW, kMaxH},
      {"SIZE@big 400 300", "Big", 400, 300 + bar},
      {"WINOP@big minsize 40000x2147483647", "Big", kMaxW, kMaxH},
  };
  int n = 0;
  for (const auto& c : cases) {
    b.send(c.line);
    ASSERT_TRUE(answers("size " + std::to_string(++n))) << c.line << "\n"
                                                         << b.launcher().stderr_text();
    auto w = wait_window_titled(pid(), c.title, [&](const XWindowInfo& w) {
      return w.width == c.w && w.height == c.h;
    });
    ASSERT_TRUE(w) << c.line;
    EXPECT_EQ(w->width, c.w) << c.line;
    EXPECT_EQ(w->height, c.h) << c.line;
  }
}

TEST_F(Hostile, PositionsAtTheEdgeOfThirtyTwoBits) {
  for (const std::string& line : std::vector<std::string>{
           "WINOP pos 2147483647 2147483647", "WINOP pos -2147483648 -2147483648",
        "WINOPEN far\t" + page_path("hello.html") + "\tFar\t300x200\t\t\t\t\t\t\t2147483647\t-2147483648"}) {
    b.send(line);
    ASSERT_TRUE(answers("placed")) << line;
  }
  // X11 places windows within 16 bits.
  auto far = wait_window_titled(pid(), "Far", [](const XWindowInfo& w) { return w.x == 32767; });
  ASSERT_TRUE(far);
  EXPECT_EQ(far->x, 32767);
  EXPECT_EQ(far->y, -32768);
  b.send("WINOP@far onscreen");
  EXPECT_TRUE(wait_window_titled(pid(), "Far", [](const XWindowInfo& w) {
    return w.x >= 0 && w.x + w.width <= 1280 && w.y >= 0 && w.y + w.height <= 800;
  }));
}

TEST_F(Hostile, ControlPositionsFarPastAnyWindow) {
  // A frameless window shows its own controls, placed where the backend says.
  b.send("CHROME 0\tall");
  for (const std::string pos : {"1e300,-1e300", "-3e9,3e9", "40,30"}) {
    b.send("CHROME \t\t\t\t\t\t\t" + pos);
    b.send("WINOPEN c" + pos + "\t" + page + "\tControls\t300x200\t0\tall\t\t\t\t\t\t\t\t" +
           pos);
    ASSERT_TRUE(answers("controls at " + pos)) << pos << "\n" << b.launcher().stderr_text();
  }
}

}  // namespace
}  // namespace kivo::test
