// Moving another app's window: a bare Xlib client is moved and resized,
// with a window manager and without one, and read back from the X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>

#include "fixture.h"

namespace kivo::test {
namespace {

struct Helper {
  Process process;
  // Stays 0 when the helper never reported a window.
  unsigned long window = 0;
};

Helper start_helper(const std::string& dir, const std::vector<std::string>& flags) {
  static int n = 0;
  // The number gives every helper its own file, so an id left by an earlier one cannot be read by
  // mistake.
  const std::string ready = dir + "/helper-ready-" + std::to_string(++n);
  std::vector<std::string> argv{KIVO_XWIN_HELPER, ready};
  argv.insert(argv.end(), flags.begin(), flags.end());
  Helper h{Process(argv, {}), 0};
  // The result of the poll is dropped: after a timeout `window` is still 0, which callers can
  // check for.
  poll_until([&] {
    std::ifstream in(ready);
    return bool(in >> h.window);
  }, 20s);
  return h;
}

// Where a top-level window's frame is and how large its client is, as the
// X server has it (a window manager's frame counted from _NET_FRAME_EXTENTS).
struct Seen {
  int frame_x = 0, frame_y = 0, width = 0, height = 0;
  // Lets EXPECT_EQ compare two readings whole; the stream operator below makes a mismatch
  // readable.
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << s.frame_x << "," << s.frame_y << " " << s.width << "x" << s.height;
}

Seen seen(unsigned long w) {
  Display* dpy = display();
  XWindowAttributes a{};
  XGetWindowAttributes(dpy, w, &a);
  int x = 0, y = 0;
  Window child;
  // Under a window manager the window's own x and y are relative to its parent frame, so its
  // origin is translated to the root window instead.
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  long left = 0, top = 0;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, x_atom("_NET_FRAME_EXTENTS"), 0, 4, False, XA_CARDINAL, &type,
                         &format, &n, &after, &data) == Success && data && n == 4) {
    // Xlib hands 32-bit properties back as an array of long. The order is left, right, top,
    // bottom, hence index 2 for the top. A client at 205,170 with left 5 and top 20 has its frame
    // at 200,150; without the property both stay 0.
    left = reinterpret_cast<long*>(data)[0];
    top = reinterpret_cast<long*>(data)[2];
  }
  if (data) XFree(data);
  return {int(x - left), int(y - top), a.width, a.height};
}

std::string answer(Backend& b, const std::string& q) {
  while (auto line = b.read_line())
    if (line->rfind("GOT " + q + " ", 0) == 0) return line->substr(5 + q.size());
  return "<nothing>";
}

class WinCtrl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(b.start()); }

  std::string move(long pid, int x, int y, int w, int h) {
    // A new id per request ties the reply to this call; the numbers after it are separated by
    // tabs.
    const std::string q = "w" + std::to_string(++n_);
    b.send("WINCTRL " + q + " " + std::to_string(pid) + "\t" + std::to_string(x) + "\t" +
           std::to_string(y) + "\t" + std::to_string(w) + "\t" + std::to_string(h));
    return answer(b, q);
  }

  Backend b;
  int n_ = 0;
};

// Replies are compared as whole strings, so key order and wording count.
constexpr char kOk[] = R"({"ok":true,"error":null})";
constexpr char kRefused[] = R"({"ok":false,"error":"no movable window"})";

TEST_F(WinCtrl, WithoutAWindowManager) {
  // With no frame around it, the client should fill the requested rectangle exactly. A fixed-size
  // client takes a new position only together with its own size, 200x150. X positions are signed
  // 16-bit, so 40000 is past the limit of 32767.
  struct Case {
    std::vector<std::string> flags;
    int x, y, w, h;
    const char* reply;
  } cases[] = {
      {{}, 100, 120, 300, 200, kOk},
      {{"--no-pid"}, 30, 300, 250, 90, kOk},  // the process known from the X server
      {{"--fixed"}, 100, 120, 300, 200, kRefused},
      {{"--fixed"}, 150, 160, 200, 150, kOk},  // its one size
      {{}, 40000, 10, 300, 200, kRefused},     // beyond what X can place
  };
  for (const Case& c : cases) {
    Helper h = start_helper(b.dir(), c.flags);
    ASSERT_NE(h.window, 0u);
    // Taken before the request, to show that a refusal leaves the window where and as large as it
    // was.
    const Seen before = seen(h.window);
    EXPECT_EQ(move(h.process.pid(), c.x, c.y, c.w, c.h), c.reply) << c.flags.size();
    if (std::string(c.reply) == kOk)
      EXPECT_EQ(seen(h.window), (Seen{c.x, c.y, c.w, c.h}));
    else
      EXPECT_EQ(seen(h.window), before);
  }
}

TEST_F(WinCtrl, ProcessWithoutWindowsAndNoProcess) {
  // A live process that owns no window; pid 0 below stands for no process at all.
  Process idle({"/bin/sleep", "60"}, {});
  EXPECT_EQ(move(idle.pid(), 10, 10, 200, 200), kRefused);
  EXPECT_EQ(move(0, 10, 10, 200, 200), kRefused);
  // A frame too small for any client.
  Helper h = start_helper(b.dir(), {});
  EXPECT_EQ(move(h.process.pid(), 10, 10, 0, 0), kRefused);
}

class WinCtrlManaged : public WinCtrl {
 protected:
  void SetUp() override {
    if (!path_exists("/usr/bin/openbox")) GTEST_SKIP() << "needs openbox";
    // The window manager has to be running before the launcher starts and before a test opens its
    // helper window.
    wm = std::make_unique<WindowManager>();
    ASSERT_TRUE(wm->ok());
    WinCtrl::SetUp();
  }
  std::unique_ptr<WindowManager> wm;
};

TEST_F(WinCtrlManaged, FrameLandsOnTheRectangle) {
  Helper h = start_helper(b.dir(), {});
  ASSERT_NE(h.window, 0u);
  // The frame's extents come once the window manager has framed it.
  ASSERT_TRUE(poll_until([&] { return !atom_list(h.window, "_NET_WM_STATE").empty() ||
                                     window_cardinal(h.window, "_NET_WM_DESKTOP"); }, 20s));
  // Gives the extents as left, right, top, bottom, or an empty list while the property is not set.
  auto ext = [&] {
    Display* dpy = display();
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> v;
    if (XGetWindowProperty(dpy, h.window, x_atom("_NET_FRAME_EXTENTS"), 0, 4, False, XA_CARDINAL,
                           &type, &format, &n, &after, &data) == Success && data)
      v.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    if (data) XFree(data);
    return v;
  };
  ASSERT_TRUE(poll_until([&] { return ext().size() == 4; }, 20s));
  const auto e = ext();
  EXPECT_EQ(move(h.process.pid(), 200, 150, 400, 300), kOk);
  // The rectangle is the frame's, so the client gets what the borders leave: extents 1, 1, 20, 5
  // would turn 400x300 into 398x275.
  EXPECT_EQ(seen(h.window), (Seen{200, 150, int(400 - e[0] - e[1]), int(300 - e[2] - e[3])}));

  Helper fixed = start_helper(b.dir(), {"--fixed"});
  // A desktop number shows the window is managed. Reading its place sooner could catch it before
  // framing and make `before` wrong.
  ASSERT_TRUE(poll_until([&] { return window_cardinal(fixed.window, "_NET_WM_DESKTOP").has_value(); }, 20s));
  const Seen before = seen(fixed.window);
  EXPECT_EQ(move(fixed.process.pid(), 10, 10, 600, 500), kRefused);
  EXPECT_EQ(seen(fixed.window), before);
}

}  // namespace
}  // namespace kivo::test
