// Window state under a real window manager: "WINSTATE" events and the
// operations only a window manager carries out, read back from the X
// server's _NET_WM_STATE.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"

namespace kivo::test {
namespace {

class Managed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wm.ok()) GTEST_SKIP() << "no window manager (openbox) on this machine";
    b.listen_for("WINSTATE ");
    b.listen_for("SYS ");
    ASSERT_TRUE(b.start());
    auto w = wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
    ASSERT_TRUE(w);
    window = w->id;
  }
  // The next WINSTATE line for the first window.
  std::optional<std::string> next_state() {
    while (auto line = b.read_line())
      if (line->rfind("WINSTATE main ", 0) == 0) return line->substr(14);
    return std::nullopt;
  }
  // Waits for a state line with these flags (earlier lines may show steps
  // on the way, as the window manager works).
  bool state_reaches(const std::string& json) {
    while (auto s = next_state())
      if (*s == json) return true;
    return false;
  }
  bool has_state(const std::string& atom, bool want = true) {
    return poll_until([&] {
      auto st = net_wm_state(window);
      return (std::find(st.begin(), st.end(), atom) != st.end()) == want;
    }, 10s);
  }
  WindowManager wm;
  Backend b;
  unsigned long window = 0;
};

std::string state(bool fs, bool max, bool min, bool focused) {
  auto tf = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"fullscreen\":") + tf(fs) + ",\"maximized\":" + tf(max) +
         ",\"minimized\":" + tf(min) + ",\"focused\":" + tf(focused) + "}";
}

TEST_F(Managed, ThemeIsReportedAtStart) {
  std::string first_sys;
  while (auto line = b.read_line()) {
    if (line->rfind("SYS ", 0) != 0) continue;
    first_sys = *line;
    break;
  }
  EXPECT_EQ(first_sys, "SYS theme light");
}

TEST_F(Managed, StateEventsFollowTheWindow) {
  ASSERT_TRUE(state_reaches(state(false, false, false, true)));
  b.send("WINOP fullscreen");
  EXPECT_TRUE(state_reaches(state(true, false, false, true)));
  EXPECT_TRUE(has_state("_NET_WM_STATE_FULLSCREEN"));
  b.send("WINOP fullscreen 1");  // already: nothing changes
  b.send("WINOP fullscreen 0");
  EXPECT_TRUE(state_reaches(state(false, false, false, true)));
  EXPECT_TRUE(has_state("_NET_WM_STATE_FULLSCREEN", false));
  b.send("WINOP zoom");
  EXPECT_TRUE(state_reaches(state(false, true, false, true)));
  EXPECT_TRUE(has_state("_NET_WM_STATE_MAXIMIZED_VERT"));
  b.send("WINOP zoom");
  EXPECT_TRUE(state_reaches(state(false, false, false, true)));
  b.send("WINOP minimize");
  EXPECT_TRUE(state_reaches(state(false, false, true, false)));
  EXPECT_TRUE(has_state("_NET_WM_STATE_HIDDEN"));
  b.send("WINOP restore");
  EXPECT_TRUE(state_reaches(state(false, false, false, true)));
}

// Asks the window manager to take a window out of full screen, as its own
// key binding or menu would.
void leave_fullscreen_by_wm(unsigned long window) {
  // Remove (0) full screen, asked by an application such as a pager (1).
  send_client_message(window, "_NET_WM_STATE",
                      {0, static_cast<long>(x_atom("_NET_WM_STATE_FULLSCREEN")), 0, 1}, true);
}

// A toggle goes by the window's real state, also after the user left full
// screen behind the launcher's back.
TEST_F(Managed, FullScreenToggleAfterTheUserLeftIt) {
  b.send("WINOP fullscreen 1");
  ASSERT_TRUE(state_reaches(state(true, false, false, true)));
  leave_fullscreen_by_wm(window);
  // Once the launcher has reported leaving, it has seen it happen.
  ASSERT_TRUE(state_reaches(state(false, false, false, true)));
  b.send("WINOP fullscreen");
  EXPECT_TRUE(has_state("_NET_WM_STATE_FULLSCREEN"));
}

TEST_F(Managed, LevelsAndWorkspaces) {
  struct Case {
    std::string op, atom;
    bool on;
  } cases[] = {
      {"ontop 1", "_NET_WM_STATE_ABOVE", true},
      {"ontop 0", "_NET_WM_STATE_ABOVE", false},
      {"level desktop", "_NET_WM_STATE_BELOW", true},
      {"level whatever", "_NET_WM_STATE_BELOW", false},
      {"level overlay", "_NET_WM_STATE_ABOVE", true},
      {"level normal", "_NET_WM_STATE_ABOVE", false},
      {"clickthrough 1", "_NET_WM_STATE_SKIP_TASKBAR", true},
      {"clickthrough 0", "_NET_WM_STATE_SKIP_TASKBAR", false},
  };
  for (const auto& c : cases) {
    b.send("WINOP " + c.op);
    EXPECT_TRUE(has_state(c.atom, c.on)) << c.op << ": " << [&] { std::string all; for (auto& a : net_wm_state(window)) all += a + " "; return all; }();
  }
}

TEST_F(Managed, AllWorkspaces) {
  auto desktop_is_all = [&](bool want) {
    return poll_until([&] {
      return (window_cardinal(window, "_NET_WM_DESKTOP") == 0xFFFFFFFFul) == want;
    }, 10s);
  };
  b.send("WINOP allspaces 1");
  EXPECT_TRUE(desktop_is_all(true));
  b.send("WINOP allspaces 0");
  EXPECT_TRUE(desktop_is_all(false));
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {


TEST_F(Managed, PagesStartWindowDragsAndEdgeResizes) {
  if (!path_exists("/usr/bin/xdotool")) GTEST_SKIP() << "needs xdotool";
  ASSERT_TRUE(b.wait_page_ready());
  b.send("EVAL addEventListener('mousedown', () => __invoke('down'))");
  // Settled: shown, and grown by the menu bar above the page.
  auto start = wait_window(b.launcher().pid(), [](const XWindowInfo& w) {
    return w.viewable && w.height == 640 + kMenuBarHeight;
  });
  ASSERT_TRUE(start);
  struct Case {
    std::string command;
    int dx, dy, dw, dh;  // how the window changes for a pointer move of (100, 50)
  } cases[] = {
      {"DRAGWIN", 100, 50, 0, 0},
      {"RESIZEWIN se", 0, 0, 100, 50},
      {"RESIZEWIN@main w", 100, 0, -100, 0},
  };
  for (const auto& c : cases) {
    auto before = find_window(b.launcher().pid());
    ASSERT_TRUE(before);
    const int px = before->x + 200, py = before->y + 200;
    xdotool("mousemove " + std::to_string(px) + " " + std::to_string(py));
    xdotool("mousedown 1");
    std::optional<std::string> down;
    while ((down = b.read_line()) && down->find("\"down\"") == std::string::npos) {
    }
    ASSERT_TRUE(down) << c.command;
    b.send(c.command);
    b.send("EVAL __invoke('sent')");  // the command has run once this arrives
    while (auto l = b.read_line())
      if (l->find("\"sent\"") != std::string::npos) break;
    xdotool("mousemove " + std::to_string(px + 50) + " " + std::to_string(py + 25));
    xdotool("mousemove " + std::to_string(px + 100) + " " + std::to_string(py + 50));
    xdotool("mouseup 1");
    auto after = wait_window(b.launcher().pid(), [&](const XWindowInfo& w) {
      return w.x == before->x + c.dx && w.y == before->y + c.dy &&
             w.width == before->width + c.dw && w.height == before->height + c.dh;
    });
    ASSERT_TRUE(after) << c.command;
    EXPECT_EQ(after->x, before->x + c.dx) << c.command;
    EXPECT_EQ(after->y, before->y + c.dy) << c.command;
    EXPECT_EQ(after->width, before->width + c.dw) << c.command;
    EXPECT_EQ(after->height, before->height + c.dh) << c.command;
  }
}

}  // namespace
}  // namespace kivo::test
