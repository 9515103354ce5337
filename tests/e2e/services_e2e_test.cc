// State queries and the clipboard, with the real launcher under a window
// manager: facts are checked against the X server, another X client (the
// other_app helper, xclip) offers and reads the clipboard, and a private
// system bus carries mock UPower and NetworkManager services.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "fixture.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kivo::test {
namespace {

using nlohmann::json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command; its standard output, or nothing when it failed.
std::optional<std::string> shell(const std::string& cmd, const std::string& dir) {
  const std::string out = dir + "/shell-out";
  Process p({"/bin/sh", "-c", cmd + " > " + out}, {});
  if (p.wait_exit() != 0) return std::nullopt;
  return read_file(out);
}

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wm.ok());
    start();
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "launcher said:\n%s\n", b.launcher().stderr_text().c_str());
  }
  virtual void start(const Env& env = {}) {
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, env));
    ASSERT_TRUE(b.wait_page_ready());
  }

  std::string get(const std::string& key) {
    Backend& b = this->b2 ? *this->b2 : this->b;
    const std::string qid = "q" + std::to_string(++qn_);
    b.send("GET " + qid + " " + key);
    const std::string want = "GOT " + qid + " ";
    while (auto line = b.read_line()) {
      if (line->rfind(want, 0) == 0) return line->substr(want.size());
      if (line->rfind("CALL ", 0) != 0) events_.push_back(*line);
    }
    return "<no reply>";
  }
  json get_json(const std::string& key) {
    const std::string text = get(key);
    return json::parse(text, nullptr, false);
  }

  // Another X client; waits until it is in place.
  Process other(std::vector<std::string> args) {
    const std::string ready = b.dir() + "/ready" + std::to_string(++other_n_);
    args.insert(args.begin(), {KIVO_OTHER_APP, "--ready", ready});
    Process p(args, {});
    EXPECT_TRUE(poll_until([&] { return path_exists(ready); }, 20s)) << "other app not ready";
    return p;
  }
  // What another client reads from the clipboard as `target`.
  std::optional<std::string> xclip_read(const std::string& target) {
    return shell("xclip -o -selection clipboard -t '" + target + "'", b.dir());
  }
  // The next "CLIPCHANGE" line.
  std::string next_change() {
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i].rfind("CLIPCHANGE ", 0) == 0) {
        std::string e = events_[i];
        events_.erase(events_.begin() + long(i));
        return e;
      }
    while (auto line = b.read_line())
      if (line->rfind("CLIPCHANGE ", 0) == 0) return *line;
    return "<none>";
  }
  int64_t count() { return get_json("clipboard:count").value("changeCount", int64_t(-1)); }

  WindowManager wm;
  Backend b;
  std::optional<Backend> b2;  // a launcher started later
  int qn_ = 0, other_n_ = 0;
  std::vector<std::string> events_;
};

// --- windows, pointer, displays, idle -----------------------------------------

TEST_F(Services, WinKeysNameTheFirstWindowAlike) {
  auto x = find_window(b.launcher().pid());
  ASSERT_TRUE(x);
  const std::string a = get("win"), c = get("win:"), m = get("win:main");
  EXPECT_EQ(a, c);
  EXPECT_EQ(a, m);
  json w = json::parse(a, nullptr, false);
  ASSERT_TRUE(w.is_object()) << a;
  // The page area: the client area less the menu bar above the page.
  EXPECT_EQ(w["width"], x->width) << a;
  EXPECT_EQ(w["height"], x->height - kMenuBarHeight) << a;
  // The outer frame holds the client area.
  EXPECT_LE(w["x"].get<int>(), x->x);
  EXPECT_LE(w["y"].get<int>(), x->y);
  EXPECT_GE(w["outer"]["width"].get<int>(), x->width);
  EXPECT_GE(w["outer"]["height"].get<int>(), x->height);
  EXPECT_EQ(w["level"], "normal");
  EXPECT_EQ(w["alwaysOnTop"], false);
  EXPECT_EQ(w["chrome"]["frame"], true);
  EXPECT_EQ(w["screen"]["width"], 1280);
  EXPECT_EQ(w["screen"]["scale"], 1.0);
  EXPECT_EQ(get("win:nosuch"), "null");
  EXPECT_EQ(get("windows"), R"(["main"])");

  // Moved as a user would: the answer follows, frame and all.
  const int dx = x->x - w["x"].get<int>(), dy = x->y - w["y"].get<int>();
  move_window(x->id, x->x + 70, x->y + 40);
  auto moved = wait_window(b.launcher().pid(), [&](const XWindowInfo& i) { return i.x != x->x; });
  ASSERT_TRUE(moved);
  json after;
  EXPECT_TRUE(poll_until([&] {
    after = get_json("win");
    return after["x"] == moved->x - dx && after["y"] == moved->y - dy;
  }, 10s)) << after.dump() << " client at " << moved->x << "," << moved->y;
}

TEST_F(Services, FloatingWindowReportsItsLevel) {
  b.send("WINOP ontop 1");
  json w;
  ASSERT_TRUE(poll_until([&] {
    w = get_json("win");
    return w.is_object() && w["level"] == "floating";
  }, 10s)) << w.dump();
  EXPECT_EQ(w["alwaysOnTop"], true);
  EXPECT_EQ(w["vibrancy"], nullptr);
}

// The window's chrome as the state query reports it, and the launcher's
// own strip of controls where the window manager draws none.
TEST_F(Services, ChromeAndControlsStrip) {
  EXPECT_EQ(get("debug:trafficpos"), R"({"hidden":true})");
  b.send("CHROME 0\t\t\t\t\t\t\t40,30");
  json w;
  ASSERT_TRUE(poll_until([&] {
    w = get_json("win:main");
    return w.is_object() && w["chrome"]["frame"] == false;
  }, 10s)) << w.dump();
  EXPECT_EQ(w["chrome"]["squareCorners"], true);
  EXPECT_EQ(w["chrome"]["windowControls"], json::array());
  EXPECT_EQ(w["chrome"]["windowControlsPos"], json::parse(R"({"x":40,"y":30})"));
  std::string pos;
  ASSERT_TRUE(poll_until([&] {
    pos = get("debug:trafficpos");
    return pos == R"({"fromTop":30.0,"x":40.0})";
  }, 10s)) << pos;
  b.send("CHROME 1");
  ASSERT_TRUE(poll_until([&] { return get("debug:trafficpos") == R"({"hidden":true})"; }, 10s));
  EXPECT_EQ(get_json("win")["chrome"]["windowControls"], json::parse(R"(["close","minimize","maximize"])"));
}

TEST_F(Services, MouseFollowsThePointer) {
  auto x = find_window(b.launcher().pid());
  ASSERT_TRUE(x);
  // A point in the page, 30 by 40 from its top-left corner.
  const int px = x->x + 30, py = x->y + kMenuBarHeight + 40;
  ASSERT_TRUE(xdotool("mousemove " + std::to_string(px) + " " + std::to_string(py)));
  json m;
  ASSERT_TRUE(poll_until([&] {
    m = get_json("mouse");
    return m.is_object() && m["x"] == px && m["y"] == py;
  }, 10s)) << m.dump();
  EXPECT_EQ(m["window"], json::parse(R"({"x":30,"y":40,"inside":true})"));
  EXPECT_EQ(m["screen"], json::parse(R"({"x":0,"y":0,"width":1280,"height":800,"scale":1.0})"));
  // Outside every window the pointer still counts; "mouse:" of a window
  // that does not exist has no window part.
  ASSERT_TRUE(xdotool("mousemove 2 2"));
  ASSERT_TRUE(poll_until([&] { return get_json("mouse")["x"] == 2; }, 10s));
  m = get_json("mouse:main");
  EXPECT_EQ(m["window"]["inside"], false) << m.dump();
  m = get_json("mouse:nosuch");
  EXPECT_EQ(m["window"], nullptr);
  EXPECT_EQ(m["y"], 2);
}

TEST_F(Services, IdleDropsAfterInput) {
  double before = 0;
  ASSERT_TRUE(poll_until([&] {
    before = get_json("idle").value("seconds", 0.0);
    return before >= 0.3;
  }, 20s));
  ASSERT_TRUE(xdotool("mousemove_relative 1 1"));
  EXPECT_LT(get_json("idle").value("seconds", 99.0), before);
}

TEST_F(Services, ScreensOneAboveThePrimary) {
  // Two monitors on the one Xvfb screen: the primary below, another above it.
  shell("xrandr --setmonitor kivo-top 1280/300x400/225+0+0 none; "
        "xrandr --setmonitor kivo-low 1280/300x400/225+0+400 none",
        b.dir());
  const auto listed = shell("xrandr --listmonitors", b.dir());
  if (!listed || listed->find("kivo-top") == std::string::npos)
    GTEST_SKIP() << "the X server refused xrandr --setmonitor (this Xvfb keeps one monitor)";
  struct Undo {
    std::string dir;
    ~Undo() { shell("xrandr --delmonitor kivo-top; xrandr --delmonitor kivo-low", dir); }
  } undo{b.dir()};
  // GDK reads the monitors at start: a launcher started now sees both.
  b.send("QUIT");
  b.wait_exit();
  b2.emplace();
  ASSERT_TRUE(b2->start(page_path("hello.html")));
  ASSERT_TRUE(b2->wait_page_ready());
  json s = get_json("screens");
  ASSERT_TRUE(s.is_array()) << s.dump();
  // GDK counts only monitors that drive an output, and Xvfb has one.
  if (s.size() == 1) GTEST_SKIP() << "the toolkit sees one monitor of this X server";
  ASSERT_EQ(s.size(), 2u) << s.dump();
  // Which one is primary is up to the server; the list starts with it, at
  // the wire's origin, and the other lies 400 above or below.
  EXPECT_EQ(s[0]["primary"], true);
  EXPECT_EQ(s[1]["primary"], false);
  EXPECT_EQ(s[0]["x"], 0);
  EXPECT_EQ(s[0]["y"], 0);
  EXPECT_EQ(std::abs(s[1]["y"].get<int>()), 400) << s.dump();
  EXPECT_EQ(s[0]["width"], 1280);
  EXPECT_EQ(s[0]["height"], 400);
  // The pointer on the top monitor.
  ASSERT_TRUE(xdotool("mousemove 10 10"));
  json m;
  ASSERT_TRUE(poll_until([&] {
    m = get_json("mouse");
    return m["screen"]["height"] == 400 && m["x"] == 10;
  }, 10s)) << m.dump();
  // Root y 10 is 10 below the top monitor's top: negative when the primary
  // is the lower one.
  EXPECT_EQ(m["y"].get<int>(), s[1]["y"] == -400 ? 10 - 400 : 10) << m.dump();
}

// --- other apps -------------------------------------------------------------

TEST_F(Services, FrontmostAndOtherWindowsSeeAnotherApp) {
  Process app = other({"--window", "Other Window"});
  auto win = wait_window_titled(app.pid(), "Other Window");
  ASSERT_TRUE(win);
  ASSERT_TRUE(xdotool("windowactivate --sync " + std::to_string(win->id)));
  json f;
  ASSERT_TRUE(poll_until([&] {
    f = get_json("frontmost");
    return f.is_object() && f["pid"] == app.pid();
  }, 10s)) << f.dump();
  // No desktop entry names it: its WM_CLASS class does, without an id.
  EXPECT_EQ(f["name"], "Kivo-other-app");
  EXPECT_EQ(f["bundleId"], nullptr);

  json o = get_json("otherwindows");
  ASSERT_TRUE(o.is_array()) << o.dump();
  bool found = false;
  for (const auto& e : o) {
    EXPECT_NE(e["pid"], b.launcher().pid()) << "the launcher lists itself";
    if (e["pid"] != app.pid()) continue;
    found = true;
    EXPECT_EQ(e["title"], "Other Window");
    EXPECT_EQ(e["index"], 0);
    EXPECT_EQ(e["width"].get<int>() >= 300, true) << e.dump();
    EXPECT_EQ(e["app"], "Kivo-other-app");
  }
  EXPECT_TRUE(found) << o.dump();
}

TEST_F(Services, FrontmostNamedByItsDesktopEntry) {
  // A desktop entry named after the app's WM_CLASS gives its name and id.
  const std::string share = b.dir() + "/share";
  ::mkdir(share.c_str(), 0755);
  ::mkdir((share + "/applications").c_str(), 0755);
  write_file(share + "/applications/kivo-other-app.desktop",
             "[Desktop Entry]\nType=Application\nName=Other App\nExec=true\n");
  b.send("QUIT");
  b.wait_exit();
  b2.emplace();
  ASSERT_TRUE(b2->start(page_path("hello.html"), {}, {{"XDG_DATA_DIRS", share + ":/usr/share"}}));
  ASSERT_TRUE(b2->wait_page_ready());
  Process app = other({"--window", "Named"});
  auto win = wait_window_titled(app.pid(), "Named");
  ASSERT_TRUE(win);
  ASSERT_TRUE(xdotool("windowactivate --sync " + std::to_string(win->id)));
  json f;
  ASSERT_TRUE(poll_until([&] {
    f = get_json("frontmost");
    return f.is_object() && f["pid"] == app.pid();
  }, 10s)) << f.dump();
  EXPECT_EQ(f["name"], "Other App");
  EXPECT_EQ(f["bundleId"], "kivo-other-app");
}

TEST_F(Services, SelectedTextIsThePrimarySelection) {
  EXPECT_EQ(get("selectedtext"), "null");
  Process app = other({"--primary", "UTF8_STRING=picked \"words\""});
  EXPECT_EQ(get("selectedtext"), R"("picked \"words\"")");
}

// --- clipboard --------------------------------------------------------------

TEST_F(Services, ClipboardKindsFromAnotherApp) {
  const std::string dir = b.dir();
  ASSERT_TRUE(shell("convert -size 3x2 xc:red " + dir + "/red.tiff", dir));
  write_file(dir + "/list", "file:///tmp/a%20b.txt\r\nfile:///etc/hosts\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> offers;
    std::string kind;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"files with text", {"text/uri-list=@" + dir + "/list", "UTF8_STRING=two files"}, "files",
       [](const json& j) {
         EXPECT_EQ(j["paths"], json::parse(R"(["/tmp/a b.txt","/etc/hosts"])"));
         EXPECT_EQ(j["text"], "two files");
       }},
      {"tiff only", {"image/tiff=@" + dir + "/red.tiff"}, "image",
       [](const json& j) {
         ASSERT_TRUE(j["image"].is_string());
         const std::string path = j["image"];
         EXPECT_EQ(path.substr(path.size() - 4), ".png");
         EXPECT_EQ(read_file(path).substr(1, 3), "PNG");
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
         EXPECT_EQ(j["imageSize"], json::parse(R"({"width":3,"height":2})"));
       }},
      {"concealed", {"x-kde-passwordManagerHint=secret", "UTF8_STRING=hunter2"}, "text",
       [](const json& j) { EXPECT_EQ(j["concealed"], true); }},
      // Red, half-transparent: 16-bit values in the server's byte order
      // (little-endian here).
      {"colour", {"application/x-color=%16ffff000000008080"}, "color",
       [](const json& j) { EXPECT_EQ(j["color"], "#ff000080"); }},
      {"html and its page", {"text/html=<b>hi</b>", "chromium/x-source-url=https://x.test/p"},
       "text",
       [](const json& j) {
         EXPECT_EQ(j["html"], "<b>hi</b>");
         EXPECT_EQ(j["text"], nullptr);
         EXPECT_EQ(j["sourceURL"], "https://x.test/p");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = count();
    Process app = other(c.offers);
    ASSERT_TRUE(poll_until([&] { return count() > before; }, 10s));
    json j = get_json("clipboard");
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["kind"], c.kind) << j.dump();
    EXPECT_EQ(j["changeCount"], count());
    c.check(j);
    // Read again: the same answer, the same file.
    EXPECT_EQ(get_json("clipboard"), j);
  }
}

TEST_F(Services, WrittenClipboardReadsBackByteExact) {
  const std::string dir = b.dir();
  ASSERT_TRUE(shell("convert -size 4x5 xc:blue " + dir + "/blue.png", dir));
  const std::string png = read_file(dir + "/blue.png");
  const std::string text = "caf\xc3\xa9\tline\nnext \\ end";
  b.send("CLIPWRITE caf\xc3\xa9\\tline\\nnext \\\\ end\t<i>x</i>\t" + dir + "/blue.png\t#00ff00cc\t" +
         dir + "/a b\t\t/etc/hosts");
  // Lines are carried out in order: once a later query is answered, the
  // write has been made.
  get_json("clipboard:count");
  EXPECT_EQ(xclip_read("UTF8_STRING"), text);
  EXPECT_EQ(xclip_read("text/html"), "<i>x</i>");
  EXPECT_EQ(xclip_read("image/png"), png);
  EXPECT_EQ(xclip_read("text/uri-list"), "file://" + dir + "/a%20b\r\nfile:///etc/hosts\r\n");
  EXPECT_EQ(xclip_read("x-special/gnome-copied-files"),
            "copy\nfile://" + dir + "/a%20b\nfile:///etc/hosts");
  json j = get_json("clipboard");
  EXPECT_EQ(j["kind"], "files") << j.dump();
  EXPECT_EQ(j["color"], "#00ff00cc");
  EXPECT_EQ(j["imageSize"], json::parse(R"({"width":4,"height":5})"));
  EXPECT_EQ(j["sourceApp"]["name"].is_string(), true) << j.dump();
  // The snapshot's file sits in a directory of the launcher's own.
  ASSERT_TRUE(j["image"].is_string()) << j.dump();
  const std::string snap = j["image"];
  const std::string snap_dir = snap.substr(0, snap.rfind('/'));
  struct stat st {};
  ASSERT_EQ(::stat(snap_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(snap_dir.substr(snap_dir.rfind('/') + 1, 7), "kivojs-");

  // JPEG bytes go out as PNG, not labelled as PNG.
  ASSERT_TRUE(shell("convert -size 6x7 xc:green " + dir + "/g.jpg", dir));
  b.send("CLIPWRITE \t\t" + dir + "/g.jpg\t");
  get_json("clipboard:count");
  auto out = xclip_read("image/png");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->substr(1, 3), "PNG");

  // All empty: nothing on the clipboard any more.
  b.send("CLIPWRITE \t\t\t");
  EXPECT_FALSE(xclip_read("UTF8_STRING"));
  EXPECT_EQ(get_json("clipboard")["kind"], "empty");

  // The snapshot goes with the launcher.
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  EXPECT_FALSE(path_exists(snap));
  EXPECT_FALSE(path_exists(snap_dir));
}

TEST_F(Services, WatchReportsOtherAppsAndOwnWritesOnce) {
  const int64_t start = count();
  b.send("CLIPWATCH 20");
  Process app = other({"UTF8_STRING=theirs"});
  EXPECT_EQ(next_change(), "CLIPCHANGE " + std::to_string(start + 1) + " 0");
  b.send("CLIPWRITE mine");
  EXPECT_EQ(next_change(), "CLIPCHANGE " + std::to_string(start + 2) + " 1");
  // The ownership change of our write is not counted again: the next
  // change is the next app's.
  Process app2 = other({"UTF8_STRING=again"});
  EXPECT_EQ(next_change(), "CLIPCHANGE " + std::to_string(start + 3) + " 0");
  json j = get_json("clipboard");
  EXPECT_EQ(j["text"], "again");
  EXPECT_EQ(j["changeCount"], start + 3);
  // Watching ends; a change after that is not reported.
  b.send("CLIPWATCH 0");
  b.send("CLIPWRITE quiet");
  EXPECT_EQ(count(), start + 4);
  for (const auto& e : events_) EXPECT_NE(e.rfind("CLIPCHANGE ", 0), 0u) << e;
}

TEST_F(Services, StalledOwnerAnswersAtTheDeadline) {
  Process app = other({"--stall", "UTF8_STRING=never"});
  b.send("GET s1 clipboard");
  b.send("GET s2 windows");
  auto first = b.read_line(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("GOT s1 {\"kind\":", 0), 0u) << *first;
  EXPECT_EQ(b.read_line(10s), R"(GOT s2 ["main"])");
}

// --- UPower and NetworkManager on a private system bus -------------------------

class MachineServices : public Services {
 protected:
  void SetUp() override {
    if (!path_exists("/usr/bin/dbus-daemon") ||
        !path_exists("/usr/lib/python3/dist-packages/dbusmock"))
      GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    const std::string addr_file = b.dir() + "/bus-address";
    bus = Process({"/bin/sh", "-c",
                   "exec dbus-daemon --session --nofork --print-address > " + addr_file}, {});
    ASSERT_TRUE(poll_until([&] {
      std::ifstream in(addr_file);
      std::getline(in, address);
      return !address.empty();
    }, 10s));
    Services::SetUp();
  }
  void start(const Env&) override { Services::start({{"DBUS_SYSTEM_BUS_ADDRESS", address}}); }

  // Starts a dbusmock template and waits for its name.
  void mock(const std::string& tmpl, const std::string& params, const std::string& name) {
    mocks.emplace_back(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system",
                                                "--template", tmpl, "-p", params},
                       Env{{"DBUS_SYSTEM_BUS_ADDRESS", address}});
    ASSERT_TRUE(poll_until([&] { return call(name, "/", "org.freedesktop.DBus.Peer.Ping", {}); },
                           20s));
  }
  bool call(const std::string& dest, const std::string& path, const std::string& method,
            const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--system", "--dest", dest,
                                  "--object-path", path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", address}}).wait_exit() == 0;
  }

  Process bus;
  std::vector<Process> mocks;
  std::string address;
};

constexpr const char* kUp = "org.freedesktop.UPower";
constexpr const char* kNm = "org.freedesktop.NetworkManager";

TEST_F(MachineServices, NothingOnTheBusIsNull) {
  EXPECT_EQ(get("battery"), "null");
  EXPECT_EQ(get("wifi"), "null");
}

TEST_F(MachineServices, Battery) {
  mock("upower", "{\"OnBattery\": false}", kUp);
  // A desktop: the display device is no battery.
  EXPECT_EQ(get("battery"), "null");
  struct Case {
    const char* name;
    std::string type, state, pct, full, empty;
    bool on_battery;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"charging", "2", "1", "41.5", "5400", "0", false,
       R"({"percent":42,"charging":true,"plugged":true,"minutesRemaining":90})"},
      {"discharging", "2", "2", "80.0", "0", "3630", true,
       R"({"percent":80,"charging":false,"plugged":false,"minutesRemaining":60})"},
      {"still estimating", "2", "2", "80.0", "0", "0", true,
       R"({"percent":80,"charging":false,"plugged":false,"minutesRemaining":null})"},
  };
  const std::string dev = "/org/freedesktop/UPower/devices/DisplayDevice";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(call(kUp, "/org/freedesktop/UPower", "org.freedesktop.DBus.Mock.SetDeviceProperties",
                     {dev, "{'Type': <uint32 " + c.type + ">, 'State': <uint32 " + c.state +
                               ">, 'Percentage': <" + c.pct + ">, 'IsPresent': <true>, "
                               "'TimeToFull': <int64 " + c.full + ">, 'TimeToEmpty': <int64 " +
                               c.empty + ">}"}));
    ASSERT_TRUE(call(kUp, "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties.Set",
                     {kUp, "OnBattery", c.on_battery ? "<true>" : "<false>"}));
    EXPECT_EQ(get("battery"), c.want);
  }
}

TEST_F(MachineServices, Wifi) {
  mock("networkmanager", "{}", kNm);
  // No Wi-Fi device.
  EXPECT_EQ(get("wifi"), "null");
  ASSERT_TRUE(call(kNm, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Mock.AddWiFiDevice",
                   {"wlan0", "wlan0", "100"}));
  const std::string dev = "/org/freedesktop/NetworkManager/Devices/wlan0";
  // Disconnected: no network, no rate.
  EXPECT_EQ(get("wifi"), R"({"ssid":null,"bssid":null,"rssi":0,"noise":null,"txRate":0})");
  ASSERT_TRUE(call(kNm, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Mock.AddAccessPoint",
                   {dev, "ap1", "Caf\xc3\xa9", "00:11:22:33:44:55", "3", "2412", "54000",
                    "70", "1"}));
  ASSERT_TRUE(call(kNm, dev, "org.freedesktop.DBus.Mock.AddProperty",
                   {"org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
                    "<objectpath '/org/freedesktop/NetworkManager/AccessPoint/ap1'>"}));
  ASSERT_TRUE(call(kNm, dev, "org.freedesktop.DBus.Properties.Set",
                   {"org.freedesktop.NetworkManager.Device.Wireless", "Bitrate", "<uint32 866700>"}));
  EXPECT_EQ(get("wifi"),
            R"({"ssid":"Café","bssid":"00:11:22:33:44:55","rssi":-58,"noise":null,"txRate":866})");
  // The radio off.
  ASSERT_TRUE(call(kNm, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties.Set",
                   {kNm, "WirelessEnabled", "<false>"}));
  EXPECT_EQ(get("wifi"), "null");
}

TEST_F(MachineServices, ServiceThatNeverAnswersIsNullAtTheDeadline) {
  mock("upower", "{}", kUp);
  // A method that blocks the mock for longer than the deadline; the mock
  // answers nothing else meanwhile.
  const std::string hanging = b.dir() + "/hanging";
  ASSERT_TRUE(call(kUp, "/org/freedesktop/UPower", "org.freedesktop.DBus.Mock.AddMethod",
                   {"org.freedesktop.UPower", "Hang", "", "",
                    "open('" + hanging + "', 'w').close(); import time; time.sleep(8)"}));
  Process hang({"/usr/bin/gdbus", "call", "--system", "--dest", kUp, "--object-path",
                "/org/freedesktop/UPower", "--method", "org.freedesktop.UPower.Hang",
                "--timeout", "20"},
               {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
  ASSERT_TRUE(poll_until([&] { return path_exists(hanging); }, 10s));
  b.send("GET h1 battery");
  b.send("GET h2 windows");
  EXPECT_EQ(b.read_line(10s), "GOT h1 null");
  EXPECT_EQ(b.read_line(10s), R"(GOT h2 ["main"])");
}

}  // namespace
}  // namespace kivo::test
