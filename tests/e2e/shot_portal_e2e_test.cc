// Screenshots where the launcher cannot read the screen itself: the
// launcher runs on a Wayland compositor (weston, headless), and a
// python-dbusmock portal on a private session bus hands out a picture of
// the whole desktop that the test made.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "services_fixture.h"

namespace kivo::test {
namespace {

using nlohmann::json;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rgb& c) {
  return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// The desktop's four quarters, and the colour of each.
constexpr Rgb kTopLeft{220, 10, 10}, kTopRight{20, 200, 40}, kBottomLeft{30, 60, 230},
    kBottomRight{250, 250, 250};

void write_desktop_png(const std::string& path, int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = y < h / 2 ? (x < w / 2 ? kTopLeft : kTopRight)
                              : (x < w / 2 ? kBottomLeft : kBottomRight);
      guchar* p = px + y * stride + 3 * x;
      p[0] = static_cast<guchar>(c.r);
      p[1] = static_cast<guchar>(c.g);
      p[2] = static_cast<guchar>(c.b);
    }
  ASSERT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

Rgb pixel(GdkPixbuf* pb, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) +
                    x * gdk_pixbuf_get_n_channels(pb);
  return {p[0], p[1], p[2]};
}

// Screenshot as a portal carries it out: a fresh file of the desktop, its
// uri in the Response signal of the request object. The mock has no
// caller's name, so it answers on the path of every client on the bus. A
// call that does not ask to skip the portal's dialog is refused, so that a
// capture only passes when the launcher asks for no dialog.
// With `linger` the portal answers the request at once but returns from
// the call only later, as a busy one may.
std::string shot_code(const std::string& desktop, const std::string& out_dir, int response,
                      bool linger = false) {
  return "import dbus.lowlevel, shutil, time\n"
         "opts = args[1]\n"
         "tok = opts['handle_token']\n"
         "quiet = 'interactive' in opts and not opts['interactive']\n"
         "out = '" + out_dir + "/shot-' + tok + '.png'\n"
         "shutil.copy('" + desktop + "', out)\n"
         "code = " + std::to_string(response) + " if quiet else 2\n"
         "for n in self.connection.list_names():\n"
         "    if n.startswith(':'):\n"
         "        m = dbus.lowlevel.SignalMessage('/org/freedesktop/portal/desktop/request/' + "
         "n[1:].replace('.', '_') + '/' + tok, 'org.freedesktop.portal.Request', 'Response')\n"
         "        m.append(dbus.UInt32(code), dbus.Dictionary({'uri': 'file://' + out}, "
         "signature='sv'), signature='ua{sv}')\n"
         "        self.connection.send_message(m)\n"
         "self.connection.flush()\n" +
         std::string(linger ? "time.sleep(60)\n" : "") +
         "ret = dbus.ObjectPath('/org/freedesktop/portal/desktop/request/x/' + tok)\n";
}

TEST(ShotPortal, WithoutX11TheScreenComesFromThePortal) {
  ASSERT_EQ(::access("/usr/bin/weston", X_OK), 0) << "weston is missing: run scripts/setup.sh";
  Backend b;
  const std::string wl_dir = make_temp_dir();
  ::chmod(wl_dir.c_str(), 0700);
  Process weston({"/usr/bin/weston", "--backend=headless-backend.so", "--socket=kivo-wl",
                  "--width=1280", "--height=800", "--idle-time=0"},
                 {{"XDG_RUNTIME_DIR", wl_dir}});
  ASSERT_TRUE(poll_until([&] { return ::access((wl_dir + "/kivo-wl").c_str(), F_OK) == 0; }, 20s))
      << weston.stderr_text();

  const std::string desktop = b.dir() + "/desktop.png";
  write_desktop_png(desktop, 1280, 800);
  PrivateBus bus(b.dir());
  Process portal = bus.mock({"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Screenshot"});
  ASSERT_TRUE(bus.wait_name("org.freedesktop.portal.Desktop"));
  auto set_response = [&](int response, bool linger = false) {
    return bus.gdbus({"call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                      "--object-path", "/org/freedesktop/portal/desktop", "--method",
                      "org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.portal.Screenshot",
                      "Screenshot", "sa{sv}", "o", shot_code(desktop, b.dir(), response, linger)})
        .has_value();
  };
  ASSERT_TRUE(set_response(0));

  Env env = bus.env();
  env["GDK_BACKEND"] = "wayland";
  env["XDG_RUNTIME_DIR"] = wl_dir;
  env["WAYLAND_DISPLAY"] = "kivo-wl";
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, env));
  ASSERT_TRUE(b.wait_page_ready());

  int n = 0;
  // Sends `cmd` with a fresh query id, then a screen query behind it; the
  // capture's answer comes first.
  auto ask = [&](const std::string& cmd) {
    const std::string qid = "c" + std::to_string(++n), behind = "g" + std::to_string(n);
    b.send(cmd.substr(0, cmd.find(' ')) + " " + qid + cmd.substr(cmd.find(' ')));
    b.send("GET " + behind + " screens");
    json got;
    bool behind_seen = false;
    while (got.is_null() || !behind_seen) {
      auto line = b.read_line(30s);
      if (!line) break;
      if (line->rfind("GOT " + qid + " ", 0) == 0) {
        EXPECT_FALSE(behind_seen) << "answered after the command behind it";
        got = json::parse(line->substr(5 + qid.size()), nullptr, false);
      } else if (line->rfind("GOT " + behind + " ", 0) == 0) {
        behind_seen = true;
      }
    }
    return got;
  };

  json shot = ask("CAPTURE 0");
  ASSERT_EQ(shot.value("ok", false), true) << shot.dump() << b.launcher().stderr_text();
  EXPECT_EQ(shot["width"], 1280);
  EXPECT_EQ(shot["height"], 800);
  const std::string path = shot["path"];
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 1280);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 800);
  struct Spot {
    int x, y;
    Rgb colour;
  } spots[] = {
      {0, 0, kTopLeft},       {639, 399, kTopLeft},       {640, 0, kTopRight},
      {1279, 399, kTopRight}, {0, 400, kBottomLeft},      {639, 799, kBottomLeft},
      {640, 400, kBottomRight}, {1279, 799, kBottomRight},
  };
  for (const Spot& s : spots) EXPECT_EQ(pixel(pb, s.x, s.y), s.colour) << s.x << "," << s.y;
  g_object_unref(pb);

  EXPECT_EQ(ask("CAPTURE 987654"), json::parse(R"({"ok":false,"error":"no such display"})"));

  const json refused =
      json::parse(R"j({"ok":false,"error":"no shareable content (screen-recording permission?)"})j");
  ASSERT_TRUE(set_response(1, true));  // the person said no
  EXPECT_EQ(ask("CAPTURE 0"), refused);
  // The portal goes before it returned from that call: the call fails
  // after its request was answered, and the next capture finds no portal.
  portal = Process();
  EXPECT_EQ(ask("CAPTURE 0"), refused);

  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0) << b.launcher().stderr_text();
}

}  // namespace
}  // namespace kivo::test
