// The share menu: where it shows, and what its entries do, read from the X
// server, the clipboard (xclip) and a mock desktop portal.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>
#include <set>

#include "fixture.h"
#include "services_fixture.h"

namespace kivo::test {
namespace {

// A shown menu of the process: a viewable override-redirect window of it.
struct Popup {
  unsigned long id = 0;
  // Root-relative coordinates, so they are screen pixels and can be compared with page_x() and
  // page_y() directly.
  int x = 0, y = 0, w = 0, h = 0;
};
// Looks only at direct children of the root window, which is where override-redirect windows stay
// because a window manager does not reparent them. The first match ends the search. A failed query
// and no match both give nullopt, so callers can poll on it.
std::optional<Popup> popup_of(pid_t pid) {
  Display* dpy = display();
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned n = 0;
  std::optional<Popup> out;
  if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n && !out; ++i) {
    XWindowAttributes a;
    // The width floor passes over tiny helper windows: one 10 pixels wide is skipped even when it
    // is viewable and override-redirect.
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable ||
        !a.override_redirect || a.width < 20)
      continue;
    // Other programs may have popups on the same display; only those that carry this pid count.
    if (window_cardinal(kids[i], "_NET_WM_PID") != static_cast<unsigned long>(pid)) continue;
    out = Popup{kids[i], a.x, a.y, a.width, a.height};
  }
  // Xlib allocated the list. The loop ends through its !out condition instead of returning, so
  // this line is reached after a match too.
  if (kids) XFree(kids);
  return out;
}

// The command goes to the shell as it stands, so callers do their own quoting, and in a pipeline
// only the last command is redirected. Output is read after the exit, when it is complete. A
// non-zero exit gives nullopt, while success without output gives an empty string.
std::optional<std::string> run(const std::string& cmd, const Env& env = {}) {
  const std::string out = make_temp_dir() + "/out";
  Process p({"/bin/sh", "-c", cmd + " > " + out}, env);
  if (p.wait_exit() != 0) return std::nullopt;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Share : public ::testing::Test {
 protected:
  // Everything the launcher looks up through its environment is written before b.start(). A skip
  // or a failed assertion here keeps the test body from running, which is why the tests use bus
  // and win without checking them.
  void SetUp() override {
    if (!path_exists("/usr/bin/xdotool") || !path_exists("/usr/bin/xclip"))
      GTEST_SKIP() << "needs xdotool and xclip";
    bus = std::make_unique<PrivateBus>(b.dir());
    // The default mail application records what it is given.
    const std::string d = b.dir();
    mailed = d + "/mailed";
    write_file(d + "/bin/mail", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + mailed + "\n", true);
    // %u stands for a single URL, so a mailto: link reaches the script as one argument and becomes
    // one line in the record.
    write_file(d + "/data/applications/kivo-mail.desktop",
               "[Desktop Entry]\nType=Application\nName=Mail\nExec=" + d +
                   "/bin/mail %u\nMimeType=x-scheme-handler/mailto;\n");
    write_file(d + "/config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/mailto=kivo-mail.desktop\n");
    Env env = bus->env();
    // The handler lookup goes through these directories, so the mail application of the user
    // running the tests plays no part. /usr/share stays in the list for the system's shared data.
    env["XDG_DATA_HOME"] = d + "/data";
    env["XDG_CONFIG_HOME"] = d + "/config";
    env["XDG_DATA_DIRS"] = d + "/sysdata:/usr/share";
    env["XDG_CONFIG_DIRS"] = d + "/sysconfig";
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, env));
    ASSERT_TRUE(b.wait_page_ready());
    win = wait_window_titled(b.launcher().pid(), "kivojs");
    ASSERT_TRUE(win);
  }
  // The page's top-left on the screen: the window's menu bar is above it.
  int page_x() const { return win->x; }
  int page_y() const { return win->y + kMenuBarHeight; }

  // Waits up to 20 seconds and gives nullopt on timeout. A menu that is still closing would be
  // returned at once, so a test that opens a second one must first wait for the first to go.
  std::optional<Popup> shown() {
    std::optional<Popup> p;
    poll_until([&] { return bool(p = popup_of(b.launcher().pid())); }, 20s);
    return p;
  }
  // Picks the menu's n-th entry (from 1) with the keyboard.
  void choose(int n) {
    // A freshly opened menu has no entry selected, so the first Down lands on entry 1: choose(2)
    // presses Down twice, then Return. The menu must be up already, or the keys go elsewhere.
    for (int i = 0; i < n; ++i) xdotool("key Down");
    xdotool("key Return");
  }

  // Members are destroyed in reverse order, so the bus goes before b, whose directory holds the
  // bus's address and configuration files.
  Backend b;
  std::unique_ptr<PrivateBus> bus;
  std::optional<XWindowInfo> win;
  std::string mailed;
};

TEST_F(Share, MenuAboveThePagePointOrBelowWithoutRoom) {
  // The fields after SHARE are separated by tabs: x and y relative to the page, then the items to
  // share.
  b.send("SHARE 200\t300\thello");
  auto p = shown();
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, page_x() + 200, 8);
  EXPECT_NEAR(p->y + p->h, page_y() + 300, 8);  // above the point
  xdotool("key Escape");
  // Without this wait, the next shown() could return the old menu and the second half would check
  // the wrong position.
  ASSERT_TRUE(poll_until([&] { return !popup_of(b.launcher().pid()); }, 20s));

  // At the page's top-left there is no room above on this screen.
  b.send("SHARE 0\t0\thello");
  p = shown();
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, page_x(), 8);
  // Either edge may touch the point: with page_y() at 40 and a menu 90 high, y is about -50 when
  // above and 40 when below.
  const bool above = std::abs(p->y + p->h - page_y()) <= 8;
  const bool below = std::abs(p->y - page_y()) <= 8;
  EXPECT_TRUE(above || below) << p->y << " " << p->h << " page at " << page_y();
  xdotool("key Escape");
}

TEST_F(Share, PointsFarOffThePageStillShowTheMenuOnScreen) {
  // These are the limits of a signed 32-bit integer, so adding the window's offset to them in that
  // type would overflow.
  b.send("SHARE 2147483647\t-2147483648\thi");
  auto p = shown();
  ASSERT_TRUE(p);
  EXPECT_GE(p->x, 0);
  EXPECT_LE(p->x + p->w, 1280);
  EXPECT_GE(p->y, 0);
  xdotool("key Escape");
}

TEST_F(Share, NothingToShareShowsNothing) {
  // Every menu mapped from now on is seen, in the order the launcher made them.
  Display* dpy = display();
  // Substructure events on the root report each direct child created or mapped. The XSync that
  // follows discards what was queued before, so it must come ahead of the first SHARE.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, True);
  // Three requests that must show nothing: an empty text with an invalid link, a window that does
  // not exist, and a point with no items. The fourth is valid and marks the end, and its x of 50
  // is too far from 10 to be mistaken for one of the others.
  b.send("SHARE 10\t10\t\tnot a url");
  b.send("SHARE@nowindow 10\t10\thello");
  b.send("SHARE 10\t10");
  b.send("SHARE 50\t60\tlast");
  auto p = shown();
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, page_x() + 50, 8);
  // False keeps the queue: the round trip brings in the events the server has already sent, so the
  // XPending loop sees them.
  XSync(dpy, False);
  // The toolkit's own grab window lives off-screen at (-100, -100).
  std::set<unsigned long> menu_windows;
  int menus = 0;
  while (XPending(dpy)) {
    XEvent e;
    XNextEvent(dpy, &e);
    // A map event carries no position, so the off-screen window has to be ruled out at creation
    // and the remaining ids remembered for the map events.
    if (e.type == CreateNotify && e.xcreatewindow.override_redirect &&
        !(e.xcreatewindow.x == -100 && e.xcreatewindow.y == -100))
      menu_windows.insert(e.xcreatewindow.window);
    if (e.type == MapNotify && menu_windows.count(e.xmap.window)) ++menus;
  }
  XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
  EXPECT_EQ(menus, 1);
  xdotool("key Escape");
}

TEST_F(Share, CopyWritesTextLinkAndFiles) {
  const std::string file = b.dir() + "/shared.txt";
  write_file(file, "x");
  b.send("SHARE 100\t100\thello\thttps://example.com/a\t" + file);
  ASSERT_TRUE(shown());
  choose(2);  // Email, Copy, Open With
  std::optional<std::string> text;
  // The copy happens some time after the key press. Until then xclip may fail, and the nullopt
  // from run() never equals the expected text, so polling goes on.
  EXPECT_TRUE(poll_until([&] {
    text = run("xclip -o -selection clipboard -t UTF8_STRING");
    return text == "hello\nhttps://example.com/a";
  }, 20s)) << (text ? *text : "<none>");
  auto uris = run("xclip -o -selection clipboard -t text/uri-list");
  ASSERT_TRUE(uris);
  EXPECT_NE(uris->find("file://" + file), std::string::npos) << *uris;
}

TEST_F(Share, EmailThroughThePortal) {
  if (!path_exists("/usr/lib/python3/dist-packages/dbusmock")) GTEST_SKIP() << "needs dbusmock";
  Process portal = bus->mock({"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                              "org.freedesktop.portal.Email"});
  ASSERT_TRUE(bus->wait_name("org.freedesktop.portal.Desktop"));
  // ComposeEmail takes a string and a dictionary of options and returns an object path. The last
  // argument is Python that the mock runs to produce that reply. The name must be owned before
  // this call, hence the wait above.
  ASSERT_TRUE(bus->gdbus({"call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                          "--object-path", "/org/freedesktop/portal/desktop", "--method",
                          "org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.portal.Email",
                          "ComposeEmail", "sa{sv}", "o",
                          "ret = dbus.ObjectPath('/org/freedesktop/portal/desktop/request/1')"}));
  const std::string file = b.dir() + "/attach.txt";
  write_file(file, "attached");
  b.send("SHARE 100\t100\tsee this\thttps://example.com/b\t" + file);
  ASSERT_TRUE(shown());
  choose(1);
  std::optional<std::string> calls;
  EXPECT_TRUE(poll_until([&] {
    // The mock keeps a log of the calls it received; polling it covers the delay between choosing
    // Email and the portal call.
    calls = bus->gdbus({"call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                        "--object-path", "/org/freedesktop/portal/desktop", "--method",
                        "org.freedesktop.DBus.Mock.GetMethodCalls", "ComposeEmail"});
    return calls && calls->find("'body'") != std::string::npos;
  }, 20s)) << (calls ? *calls : "<none>");
  ASSERT_TRUE(calls);
  // gdbus prints the newline inside a string as a backslash and an n, so the expected text has
  // those two characters.
  EXPECT_NE(calls->find("see this\\nhttps://example.com/b"), std::string::npos) << *calls;
  EXPECT_NE(calls->find("attachment_fds"), std::string::npos) << *calls;
}

TEST_F(Share, EmailWithoutAPortalGoesToTheMailApplication) {
  const std::string file = b.dir() + "/attach.txt";
  write_file(file, "attached");
  // The link has its own ?, = and & on purpose. They must arrive as %3F, %3D and %26, or the &
  // would end the body and begin another mailto: field.
  b.send("SHARE 100\t100\tsee this\thttps://example.com/b?x=1&y=2\t" + file);
  ASSERT_TRUE(shown());
  choose(1);
  std::string got;
  // The file does not exist until the mail script runs; until then the read fails and got stays
  // empty.
  EXPECT_TRUE(poll_until([&] {
    std::ifstream in(mailed);
    std::getline(in, got);
    return !got.empty();
  }, 20s));
  // Text and link in the body; a mailto: URI has no room for the file.
  EXPECT_EQ(got, "mailto:?body=see%20this%0Ahttps%3A%2F%2Fexample.com%2Fb%3Fx%3D1%26y%3D2");
}

}  // namespace
}  // namespace kivo::test
