// Window chrome against real windows under a window manager and a
// compositor, read back from the X server: the Motif hints the window
// manager acts on, and the pixels that end up on screen.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "fixture.h"

namespace kivo::test {
namespace {

constexpr unsigned long kFuncMinimize = 1 << 3, kFuncMaximize = 1 << 4, kFuncClose = 1 << 5;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tol = 14) const {
    return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
  }
};

const Rgb kWhite{255, 255, 255};
const Rgb kRed{0xff, 0x5f, 0x57}, kYellow{0xfe, 0xbc, 0x2e}, kGreen{0x28, 0xc8, 0x40};

Rgb screen_pixel(int x, int y) {
  Display* d = display();
  if (!d) return {};
  Rgb c{-1000, -1000, -1000};
  if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
    unsigned long p = XGetPixel(img, 0, 0);
    c = {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
    XDestroyImage(img);
  }
  return c;
}

// _MOTIF_WM_HINTS: flags, functions, decorations.
struct Motif {
  bool set = false;
  unsigned long flags = 0, functions = 0, decorations = 0;
};

Motif motif_hints(unsigned long window) {
  Motif m;
  Display* d = display();
  if (!d) return m;
  Atom prop = XInternAtom(d, "_MOTIF_WM_HINTS", True);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (prop != None &&
      XGetWindowProperty(d, window, prop, 0, 5, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) == Success &&
      data && n >= 3) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    m = {true, v[0], v[1], v[2]};
  }
  if (data) XFree(data);
  return m;
}

// What can be seen of a window's chrome from outside.
struct Facts {
  int x = 0, y = 0, w = 0, h = 0;
  bool decorated = true;
  bool close = true, minimize = true, maximize = true;  // offered by the window manager
  bool strip_close = false, strip_minimize = false, strip_maximize = false;
  std::string page;  // "opaque", "clear" (the desktop shows) or "tinted"

  bool operator==(const Facts&) const = default;
  std::string str() const {
    std::ostringstream o;
    o << x << "," << y << " " << w << "x" << h << (decorated ? " decorated" : " undecorated")
      << " wm[" << close << minimize << maximize << "] strip[" << strip_close << strip_minimize
      << strip_maximize << "] " << page;
    return o.str();
  }
};

// The strip's buttons are 12 points wide: their centres lie 6 in.
struct StripAt {
  int x = 8, y = 8;
};

Facts facts_of(const XWindowInfo& win, StripAt at) {
  Facts f;
  f.x = win.x;
  f.y = win.y;
  f.w = win.width;
  f.h = win.height;
  const Motif m = motif_hints(win.id);
  f.decorated = !(m.set && (m.flags & 2) && m.decorations == 0);
  if (m.set && (m.flags & 1)) {
    f.close = m.functions & kFuncClose;
    f.minimize = m.functions & kFuncMinimize;
    f.maximize = m.functions & kFuncMaximize;
  }
  f.strip_close = screen_pixel(win.x + at.x + 6, win.y + at.y + 6).near(kRed);
  f.strip_minimize = screen_pixel(win.x + at.x + 26, win.y + at.y + 6).near(kYellow);
  f.strip_maximize = screen_pixel(win.x + at.x + 46, win.y + at.y + 6).near(kGreen);
  // The compositor paints the desktop's own colour where no window is: a
  // corner of the screen that no test window reaches.
  const Rgb desktop = screen_pixel(2, 797);
  const Rgb mid = screen_pixel(win.x + win.width / 2, win.y + win.height / 2);
  f.page = mid.near(kWhite) ? "opaque" : mid.near(desktop) ? "clear" : "tinted";
  return f;
}

class Chrome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wm.ok()) GTEST_SKIP() << "no window manager (openbox) on this machine";
    if (!path_exists("/usr/bin/xcompmgr")) GTEST_SKIP() << "needs a compositor (xcompmgr)";
    compositor = Process({"/usr/bin/xcompmgr"}, {});
  }
  void TearDown() override {
    // Later tests expect a plain X server.
    if (compositor.pid() > 0) kill(compositor.pid(), SIGTERM);
  }
  void start(const std::string& page = "clear.html") {
    ASSERT_TRUE(b.start(page_path(page)));
    ASSERT_TRUE(b.wait_page_ready());
    auto w = wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
    ASSERT_TRUE(w);
    window = w->id;
  }
  // Polls until the window shows `want`; gives what it showed last.
  Facts settle(const std::function<bool(const Facts&)>& done, StripAt at = {},
               const std::string& title = "") {
    Facts last;
    poll_until([&] {
      auto w = title.empty() ? find_window(b.launcher().pid())
                             : wait_window_titled(b.launcher().pid(), title);
      if (!w) return false;
      last = facts_of(*w, at);
      return done(last);
    }, 10s);
    return last;
  }
  WindowManager wm;
  Process compositor;
  Backend b;
  unsigned long window = 0;
};

// Each setting applied alone changes what it is about and nothing else.
TEST_F(Chrome, EachSettingChangesOnlyItself) {
  start();
  Facts now = settle([](const Facts& f) { return f.page == "opaque"; });
  ASSERT_EQ(now.page, "opaque");
  ASSERT_TRUE(now.decorated);
  StripAt at;

  struct Step {
    std::string line;
    std::function<void(Facts&)> change;
    StripAt at = {};
  } steps[] = {
      {"CHROME 0", [](Facts& f) { f.decorated = false; f.strip_close = f.strip_minimize = f.strip_maximize = true; }},
      {"CHROME \tclose", [](Facts& f) { f.minimize = f.maximize = f.strip_minimize = f.strip_maximize = false; }},
      {"CHROME \t\t1", [](Facts& f) { f.page = "clear"; }},
      {"CHROME \t\t\t\t\t\t\t40,30", [](Facts&) {}, {40, 30}},
      {"CHROME \t\t\t\t\t1", [](Facts&) {}, {40, 30}},
      {"CHROME \t\t\thud", [](Facts& f) { f.page = "tinted"; }, {40, 30}},
      {"CHROME \t\t\tnone", [](Facts& f) { f.page = "clear"; }, {40, 30}},
      {"CHROME \t\t0", [](Facts& f) { f.page = "opaque"; }, {40, 30}},
      {"CHROME \tall", [](Facts& f) { f.minimize = f.maximize = f.strip_minimize = f.strip_maximize = true; }, {40, 30}},
      {"CHROME 1", [](Facts& f) { f.decorated = true; f.strip_close = f.strip_minimize = f.strip_maximize = false; }},
      {"CHROME \t\t\t\t1", [](Facts& f) { f.decorated = false; }},
      {"CHROME \t\t\t\t0", [](Facts& f) { f.decorated = true; }},
      {"CHROME@nosuch 0\tnone\t1", [](Facts&) {}},
  };
  for (const auto& s : steps) {
    Facts want = now;
    s.change(want);
    b.send(s.line);
    Facts got = settle([&](const Facts& f) { return f == want; }, s.at);
    EXPECT_EQ(got, want) << s.line << "\n  got  " << got.str() << "\n  want " << want.str();
    now = got;
  }
}

// The actions the window manager offers for a window (_NET_WM_ALLOWED_ACTIONS),
// which are the buttons its title bar draws.
std::vector<std::string> allowed_actions(unsigned long window) {
  std::vector<std::string> out;
  for (const auto& a : atom_list(window, "_NET_WM_ALLOWED_ACTIONS"))
    for (const char* b : {"CLOSE", "MINIMIZE", "MAXIMIZE_HORZ"})
      if (a == std::string("_NET_WM_ACTION_") + b) out.push_back(b);
  std::sort(out.begin(), out.end());
  return out;
}

// A framed window's buttons belong to the window manager, which is told
// which ones the window has. Openbox draws every button whatever a window
// asks; metacity, like the GNOME and KDE window managers, leaves out the
// ones a window does not offer.
TEST(ChromeTitleBar, WindowManagerOffersOnlyTheControlsAsked) {
  WindowManager wm({"/usr/bin/metacity", "--replace", "--no-composite"});
  if (!wm.ok()) GTEST_SKIP() << "needs metacity";
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.wait_page_ready());
  auto w = wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
  ASSERT_TRUE(w);
  using V = std::vector<std::string>;
  struct Case {
    std::string line;
    V want;
  } cases[] = {
      {"CHROME \tnone", {}},
      {"CHROME \tclose", {"CLOSE"}},
      {"CHROME \tclose,minimize", {"CLOSE", "MINIMIZE"}},
      {"CHROME \tmaximize", {"MAXIMIZE_HORZ"}},
      {"CHROME \tall", {"CLOSE", "MAXIMIZE_HORZ", "MINIMIZE"}},
      {"CHROME \ttrue", {}},
  };
  for (const auto& c : cases) {
    b.send(c.line);
    V got;
    poll_until([&] { return (got = allowed_actions(w->id)) == c.want; }, 10s);
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST_F(Chrome, ControlsKeepTheirPlaceThroughFullScreen) {
  start();
  b.send("CHROME 0\t\t\t\t\t\t\t40,30");
  auto at_custom = [](const Facts& f) { return f.strip_close && !f.decorated; };
  EXPECT_TRUE(at_custom(settle(at_custom, {40, 30})));
  b.send("WINOP fullscreen 1");
  EXPECT_TRUE(poll_until([&] {
    auto st = net_wm_state(window);
    return std::find(st.begin(), st.end(), "_NET_WM_STATE_FULLSCREEN") != st.end();
  }, 10s));
  b.send("WINOP fullscreen 0");
  EXPECT_TRUE(at_custom(settle(at_custom, {40, 30})));
  b.send("CHROME \t\t\t\t\t\t\tdefault");
  EXPECT_TRUE(at_custom(settle(at_custom, {8, 8})));
}

TEST_F(Chrome, FramelessKeepsThePageWhereItWas) {
  start();
  auto before = find_window(b.launcher().pid());
  ASSERT_TRUE(before);
  b.send("CHROME 0");
  Facts f = settle([](const Facts& f) { return !f.decorated; });
  EXPECT_FALSE(f.decorated);
  // The page keeps its size and its top-left corner on screen.
  auto same = wait_window(b.launcher().pid(), [&](const XWindowInfo& w) {
    return w.x == before->x && w.y == before->y && w.width == before->width &&
           w.height == before->height;
  });
  ASSERT_TRUE(same);
  EXPECT_EQ(same->x, before->x);
  EXPECT_EQ(same->y, before->y);
  EXPECT_EQ(same->width, before->width);
  EXPECT_EQ(same->height, before->height);
}

TEST_F(Chrome, SecondaryWindowsTakeChromeFromWinopen) {
  start();
  // The first window moves out of the way: its page is not see-through.
  b.send("WINOP pos 900 0");
  ASSERT_TRUE(wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.x == 900; }));
  // id, url, title, size, frame, controls, transparent, vibrancy, square, first mouse
  b.send("WINOPEN bare\t" + page_path("clear.html") + "\tBare\t300x200\t0\tnone\t1");
  Facts bare = settle([](const Facts& f) { return !f.decorated && f.page == "clear"; }, {}, "Bare");
  EXPECT_FALSE(bare.decorated);
  EXPECT_FALSE(bare.strip_close);
  EXPECT_EQ(bare.page, "clear");
  EXPECT_EQ(bare.w, 300);
  EXPECT_EQ(bare.h, 200 + kMenuBarHeight);

  b.send("WINOPEN strip\t" + page_path("clear.html") + "\tStrip\t300x200\t0\tclose,maximize");
  Facts strip = settle([](const Facts& f) { return f.strip_close; }, {}, "Strip");
  EXPECT_TRUE(strip.strip_close);
  EXPECT_FALSE(strip.strip_minimize);
  EXPECT_TRUE(strip.strip_maximize);
  EXPECT_EQ(strip.page, "opaque");
}

// A transparent frameless window shows the desktop through its page, and
// a click on the strip's close button really closes the window.
TEST_F(Chrome, StripButtonsWork) {
  if (!path_exists("/usr/bin/xdotool")) GTEST_SKIP() << "needs xdotool";
  start();
  b.send("WINOPEN w2\t" + page_path("clear.html") + "\tTwo\t300x200\t0\tall");
  Facts f = settle([](const Facts& f) { return f.strip_close; }, {}, "Two");
  ASSERT_TRUE(f.strip_close);
  xdotool("mousemove " + std::to_string(f.x + 14) + " " + std::to_string(f.y + 14) + " click 1");
  std::optional<std::string> line;
  while ((line = b.read_line()) && *line != "WINCLOSED w2") {
  }
  EXPECT_EQ(line, "WINCLOSED w2");
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

unsigned long input_focus() {
  Display* d = display();
  if (!d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  return w;
}

// Without a window manager nothing focuses a window that is clicked, so a
// click can reach a window that is not active; whether the page sees it is
// the window's first-click setting.
TEST(ChromeFirstClick, ReachesThePageOnlyWhenAllowed) {
  if (!path_exists("/usr/bin/xdotool")) GTEST_SKIP() << "needs xdotool";
  for (const bool allowed : {false, true}) {
    Backend b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_page_ready());
    auto main_win = wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
    ASSERT_TRUE(main_win);
    if (allowed) b.send("CHROME \t\t\t\t\t1");
    b.send(eval("addEventListener('mousedown', e => __invoke('down:' + e.clientX))"));
    b.send("WINOPEN other\t" + page_path("hello.html") + "\tOther\t200x100\t\t\t\t\t\t\t0\t0");
    auto other = wait_window_titled(b.launcher().pid(), "Other");
    ASSERT_TRUE(other);
    xdotool("windowfocus --sync " + std::to_string(other->id));
    ASSERT_EQ(input_focus(), other->id);

    xdotool("mousemove " + std::to_string(main_win->x + 300) + " " +
            std::to_string(main_win->y + 300) + " click 1");
    // A held-back click still brings its window forward; the next one counts.
    if (!allowed) {
      EXPECT_TRUE(poll_until([&] { return input_focus() == main_win->id; }, 10s));
    }
    xdotool("mousemove " + std::to_string(main_win->x + 400) + " " +
            std::to_string(main_win->y + 300) + " click 1");
    std::optional<std::string> line;
    while ((line = b.read_line()) && line->find("\"down:") == std::string::npos) {
    }
    ASSERT_TRUE(line) << "allowed=" << allowed;
    EXPECT_NE(line->find(allowed ? "\"down:300\"" : "\"down:400\""), std::string::npos)
        << "allowed=" << allowed << ": " << *line;
  }
}

}  // namespace
}  // namespace kivo::test
