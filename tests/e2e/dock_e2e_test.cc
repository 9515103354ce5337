// The taskbar tile: the launcher entry as a dock on the session bus reads
// it, the windows' icon as the X server holds it (_NET_WM_ICON), and the
// attention request as a window manager shows it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "services_fixture.h"

namespace kivo::test {
namespace {

// A square image file of one colour, in a format every pixbuf build reads.
void write_ppm(const std::string& path, int size, unsigned char r, unsigned char g,
               unsigned char b) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << size << " " << size << "\n255\n";
  // An unsigned char streams as one raw byte, not as digits, which is what P6 needs after its
  // header. A 128 px square gives 128 * 128 * 3 = 49152 bytes.
  for (int i = 0; i < size * size; ++i) out << r << g << b;
}

// The reply to query `q`; lines read before it are dropped. The 5 counts "GOT " and the space
// after the id, so for "i1" the text starts at 7. If no line comes, the placeholder is returned
// and the caller's comparison fails.
std::string answer(Backend& b, const std::string& q) {
  while (auto line = b.read_line())
    if (line->rfind("GOT " + q + " ", 0) == 0) return line->substr(5 + q.size());
  return "<nothing>";
}

// Records the launcher entry's Update signals on a bus and asks its Query.
class EntryListener {
 public:
  // GDBus delivers a signal in the context that was the thread's default at subscription. With a
  // context of its own, on_signal runs only while wait() iterates it, so `seen_` needs no lock.
  explicit EntryListener(const std::string& address) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    // The message bus flag makes GDBus send the Hello that a bus expects before anything else.
    // Errors are not kept: a failed connection leaves null, which ok() reports.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The null sender and path match any, as the test does not know the app's bus name beforehand;
    // each update brings both along for query().
    if (bus_)
      g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry",
                                         "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         on_signal, this, nullptr);
    g_main_context_pop_thread_default(ctx_);
  }
  ~EntryListener() {
    if (bus_) g_object_unref(bus_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return bus_ != nullptr; }

  // One signal or Query reply. Values are kept as printed text, so a test compares a count with
  // "3", a flag with "true" and a double with "1.0".
  struct Update {
    std::string sender, path, uri;
    std::map<std::string, std::string> props;  // printed GVariants
  };
  // Waits for an update for which `pred` holds.
  std::optional<Update> wait(const std::function<bool(const Update&)>& pred) {
    // Searches on from where the last wait stopped, so successive waits must ask for updates in
    // the order they are sent. Those that do not match are passed over for good.
    std::optional<Update> found;
    poll_until([&] {
      // Dispatches whatever has arrived without blocking; poll_until does the waiting between
      // rounds.
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      for (; next_ < seen_.size(); ++next_)
        if (pred(seen_[next_])) {
          // Returning skips the loop's own ++next_, so the match is stepped over here; otherwise
          // the next wait would find it again.
          found = seen_[next_++];
          return true;
        }
      return false;
    }, 20s);
    return found;
  }
  // Asks the object that sent `from`, so an update must have been received first. The reply has
  // the signal's (sa{sv}) form and goes through the same read(); its sender and path stay empty.
  // An error, or no reply in 10 seconds, gives nullopt.
  std::optional<Update> query(const Update& from) {
    GVariant* v = g_dbus_connection_call_sync(
        bus_, from.sender.c_str(), from.path.c_str(), "com.canonical.Unity.LauncherEntry", "Query",
        nullptr, G_VARIANT_TYPE("(sa{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!v) return std::nullopt;
    Update u = read(v);
    g_variant_unref(v);
    return u;
  }

 private:
  static Update read(GVariant* params) {
    Update u;
    const char* uri = nullptr;
    GVariantIter* it = nullptr;
    // "&s" lends a pointer into `params`, hence the copy into `u`; the iterator is allocated and
    // must be freed below.
    g_variant_get(params, "(&sa{sv})", &uri, &it);
    u.uri = uri;
    const char* key;
    GVariant* val;
    // The loop call releases `val` on each pass, so there is no unref here; leaving the loop early
    // would need one.
    while (g_variant_iter_loop(it, "{&sv}", &key, &val)) {
      // FALSE leaves out type annotations: a 64-bit 3 prints as "3", not "int64 3".
      gchar* s = g_variant_print(val, FALSE);
      u.props[key] = s;
      g_free(s);
    }
    g_variant_iter_free(it);
    return u;
  }
  static void on_signal(GDBusConnection*, const char* sender, const char* path, const char*,
                        const char*, GVariant* params, gpointer self) {
    Update u = read(params);
    u.sender = sender;
    u.path = path;
    static_cast<EntryListener*>(self)->seen_.push_back(std::move(u));
  }

  GMainContext* ctx_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::vector<Update> seen_;
  // Index of the first update that no wait has looked at yet.
  size_t next_ = 0;
};

using Props = std::map<std::string, std::string>;

// True if `u` holds every wanted pair; other properties are ignored, so a step names only what it
// is about. A missing key counts as a mismatch.
bool has(const EntryListener::Update& u, const Props& want) {
  for (const auto& [k, v] : want) {
    auto it = u.props.find(k);
    if (it == u.props.end() || it->second != v) return false;
  }
  return true;
}

TEST(LauncherEntry, BadgeAndProgressAsADockReadsThem) {
  Backend b;
  PrivateBus bus(b.dir());
  ASSERT_FALSE(bus.address().empty());
  // Listening starts before the app does, so none of its updates can be missed.
  EntryListener dock(bus.address());
  ASSERT_TRUE(dock.ok());
  Env env = bus.env();
  env["KIVOJS_APP_ID"] = "com.example.tiles";
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, env));

  struct Step {
    const char* line;
    Props want;
  } steps[] = {
      {"BADGE 3", {{"count", "3"}, {"count-visible", "true"}}},
      {"BADGE", {{"count-visible", "false"}}},
      {"BADGE 12", {{"count", "12"}, {"count-visible", "true"}}},
      {"BADGE three new", {{"count-visible", "false"}}},  // text is no count
      {"PROGRESS 0.5", {{"progress", "0.5"}, {"progress-visible", "true"}}},
      {"PROGRESS", {{"progress-visible", "false"}}},
      {"PROGRESS 1.7", {{"progress", "1.0"}, {"progress-visible", "true"}}},
  };
  std::optional<EntryListener::Update> last;
  for (const Step& s : steps) {
    b.send(s.line);
    last = dock.wait([&](const EntryListener::Update& u) { return has(u, s.want); });
    ASSERT_TRUE(last) << s.line;
    EXPECT_EQ(last->uri, "application://com.example.tiles.desktop");
  }
  // Query gives the whole state at once: the badge is hidden since "three new", and the progress
  // is still the 1.7 that was cut to 1.0.
  auto q = dock.query(*last);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->uri, "application://com.example.tiles.desktop");
  EXPECT_TRUE(has(*q, {{"count-visible", "false"}, {"progress", "1.0"},
                       {"progress-visible", "true"}, {"urgent", "false"}}));
}

// --- the windows' icon -----------------------------------------------------------

struct Icon {
  int w = 0, h = 0;
  std::vector<unsigned long> argb;
  // (r, g, b) at a pixel.
  std::array<int, 3> at(int x, int y) const {
    // Pixels are stored row by row as 0xAARRGGBB, one per element. Alpha is dropped: 0xff007aff
    // gives {0, 122, 255}.
    const unsigned long p = argb[size_t(y) * w + x];
    return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
  }
};

// The largest image of the window's _NET_WM_ICON.
std::optional<Icon> wm_icon(unsigned long window) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length limit counts 32-bit units. Xlib hands format 32 data back as an array of C longs,
  // even where a long has 64 bits, hence the cast to unsigned long below.
  if (XGetWindowProperty(display(), window, x_atom("_NET_WM_ICON"), 0, 1 << 22, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) != Success || !data)
    return std::nullopt;
  auto* v = reinterpret_cast<unsigned long*>(data);
  std::optional<Icon> best;
  // The property is a run of images, each a width, a height and then its pixels. A 128 px one
  // takes 2 + 16384 elements, so the next begins at 16386.
  for (unsigned long i = 0; i + 2 <= n;) {
    Icon ic{int(v[i]), int(v[i + 1]), {}};
    const unsigned long len = (unsigned long)ic.w * ic.h;
    // An image that claims more pixels than were read ends the search; the best one so far stands.
    if (i + 2 + len > n) break;
    ic.argb.assign(v + i + 2, v + i + 2 + len);
    if (!best || ic.w > best->w) best = std::move(ic);
    i += 2 + len;
  }
  XFree(data);
  return best;
}

bool near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
  // Allows a little rounding in the blending: red under the track is 255 * 0.45 = 114.75, which
  // may come out as 114 or 115.
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 4) return false;
  return true;
}

constexpr std::array<int, 3> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 122, 255};
// Black at 0.55 over red.
constexpr std::array<int, 3> kTrackOnRed{115, 0, 0}, kTrackOnGreen{0, 115, 0};

// Samples of a 128 px tile: the bar's middle row is 112 (its track spans
// rows 104 to 119); the fill at 0.5 ends at x = 64, the track at 116.
struct Look {
  // The icon above the bar, the bar at x = 30 and x = 100, and the icon left of the bar. At 0.5
  // the fill ends between the two bar samples, so they differ; at 1.0 both are filled.
  std::array<int, 3> top, bar_left, bar_right, beside_bar;
};
bool looks(const Icon& ic, const Look& l) {
  // The width is compared first, so an icon of another size is turned down before a pixel is read.
  return ic.w == 128 && near(ic.at(60, 40), l.top) && near(ic.at(30, 112), l.bar_left) &&
         near(ic.at(100, 112), l.bar_right) && near(ic.at(4, 112), l.beside_bar);
}
std::string describe(const std::optional<Icon>& ic) {
  if (!ic) return "no icon";
  auto s = [&](int x, int y) {
    auto c = ic->at(x, y);
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
  };
  return std::to_string(ic->w) + "px top " + s(60, 40) + " bar " + s(30, 112) + " " +
         s(100, 112) + " beside " + s(4, 112);
}

TEST(TileIcon, BarDrawnOverTheIcon) {
  Backend b;
  const std::string red = b.dir() + "/red.ppm", green = b.dir() + "/green.ppm";
  write_ppm(red, 128, 255, 0, 0);
  write_ppm(green, 128, 0, 255, 0);
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"KIVOJS_ICON", red}}));
  auto win = wait_window_titled(b.launcher().pid(), "kivojs");
  ASSERT_TRUE(win);
  const Look plain_red{kRed, kRed, kRed, kRed};
  struct Step {
    const char* line;
    Look want;
  } steps[] = {
      {"", plain_red},  // the development icon from the start
      {"PROGRESS 0.5", {kRed, kBlue, kTrackOnRed, kRed}},
      {"PROGRESS 0", {kRed, kTrackOnRed, kTrackOnRed, kRed}},
      {"PROGRESS 1.7", {kRed, kBlue, kBlue, kRed}},
      {"PROGRESS", plain_red},
      {nullptr, {kGreen, kGreen, kGreen, kGreen}},  // APPICON green
      // A file that does not load changes nothing: the bar comes over green.
      {"APPICON /nowhere/missing.png", {kGreen, kGreen, kGreen, kGreen}},
      {"PROGRESS 0", {kGreen, kTrackOnGreen, kTrackOnGreen, kGreen}},
      {"PROGRESS", {kGreen, kGreen, kGreen, kGreen}},
      {"APPICON", plain_red},  // back to the development icon
  };
  // Each step builds on the state the one before it left. "PROGRESS 0" still draws an empty track,
  // while "PROGRESS" alone takes the bar away.
  for (const Step& s : steps) {
    // A null line stands for the command with the green file's path, known only at run time; an
    // empty one sends nothing and only looks.
    const std::string line = s.line ? s.line : "APPICON " + green;
    if (!line.empty()) b.send(line);
    std::optional<Icon> ic;
    EXPECT_TRUE(poll_until([&] {
      ic = wm_icon(win->id);
      return ic && looks(*ic, s.want);
    }, 20s)) << line << ": " << describe(ic);
  }
  b.send("GET i1 debug:icon");
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(answer(b, "i1")),
            nlohmann::json::parse(R"({"set":true,"width":128,"height":128,"hasDevDefault":true,"env":")" +
                                  red + "\"}"));
}

TEST(TileIcon, BundleIconWithoutADevelopmentIcon) {
  Backend b;
  DemoBundle demo(b.dir(), "com.example.tilebundle");
  const std::string app = demo.root + "/Contents/Resources/app";
  write_file(app + "/app.json", R"({"name":"Demo","icon":"img/icon.ppm"})");
  // An ofstream does not create missing folders, so the image's folder must exist first.
  std::filesystem::create_directories(app + "/img");
  write_ppm(app + "/img/icon.ppm", 128, 255, 0, 0);
  Process launcher;
  ASSERT_TRUE(demo.start(b, launcher, {{"KIVOJS_ICON", std::nullopt}}));
  auto win = wait_window(launcher.pid(), [](const XWindowInfo& w) { return w.viewable; });
  ASSERT_TRUE(win);
  const Look plain_red{kRed, kRed, kRed, kRed};
  for (auto [line, want] : std::vector<std::pair<std::string, Look>>{
           {"", plain_red},
           {"PROGRESS 0.5", {kRed, kBlue, kTrackOnRed, kRed}},
           {"PROGRESS", plain_red},
       }) {
    if (!line.empty()) b.send(line);
    std::optional<Icon> ic;
    EXPECT_TRUE(poll_until([&] {
      ic = wm_icon(win->id);
      return ic && looks(*ic, want);
    }, 20s)) << line << ": " << describe(ic);
  }
  b.send("GET i1 debug:icon");
  // The bundle's icon is on the window, yet it does not count as set here: that reply keeps zero
  // sizes and no development default.
  EXPECT_EQ(answer(b, "i1"), R"({"set":false,"width":0,"height":0,"hasDevDefault":false,"env":""})");
}

// --- attention ------------------------------------------------------------------------

bool urgency_hint(unsigned long window) {
  // The older ICCCM flag, set in the window's own hints. A window without hints gives null, which
  // counts as not urgent.
  XWMHints* h = XGetWMHints(display(), window);
  const bool on = h && (h->flags & XUrgencyHint);
  if (h) XFree(h);
  return on;
}
bool demands_attention(unsigned long window) {
  const auto st = net_wm_state(window);
  return std::find(st.begin(), st.end(), "_NET_WM_STATE_DEMANDS_ATTENTION") != st.end();
}

// Runs the app under a window manager beside a second program, so that focus can really leave the
// app. The bus and the listener come up before the app does. Members are destroyed in reverse
// order: the listener goes before its bus, and the bus before the Backend whose folder it was
// given.
class Attention : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test's body from running.
    if (!path_exists("/usr/bin/openbox") || !path_exists("/usr/bin/xdotool"))
      GTEST_SKIP() << "needs openbox and xdotool";
    bus = std::make_unique<PrivateBus>(b.dir());
    dock = std::make_unique<EntryListener>(bus->address());
    ASSERT_TRUE(dock->ok());
    ASSERT_TRUE(wm.ok());
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, bus->env()));
    main_win = wait_window_titled(b.launcher().pid(), "kivojs");
    ASSERT_TRUE(main_win);
    other = Process({KIVO_OTHER_APP, "--window", "helper"}, {});
    other_win = wait_window_titled(other.pid(), "helper");
    ASSERT_TRUE(other_win);
  }
  // Activates a window, and waits until the app has heard whether it has
  // the focus now (the window manager answers first).
  void focus(unsigned long window) {
    xdotool("windowactivate --sync " + std::to_string(window));
    // Any window but the main one is expected to leave "focused" false in the reply.
    const std::string want = window == main_win->id ? "\"focused\":true" : "\"focused\":false";
    ASSERT_TRUE(poll_until([&] {
      // A new id for each try, so that a reply is matched to its own question.
      const std::string q = "f" + std::to_string(++n_);
      b.send("GET " + q + " win");
      return answer(b, q).find(want) != std::string::npos;
    }, 20s)) << want;
  }
  int n_ = 0;
  // flagged() wants both marks and clear() wants neither; with just one of them set, both are
  // false, so a test waits until the two agree.
  bool flagged() { return urgency_hint(main_win->id) && demands_attention(main_win->id); }
  bool clear() { return !urgency_hint(main_win->id) && !demands_attention(main_win->id); }

  Backend b;
  WindowManager wm;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<EntryListener> dock;
  Process other;
  std::optional<XWindowInfo> main_win, other_win;
};

TEST_F(Attention, CriticalLastsUntilTheAppIsFocused) {
  // The focus must be elsewhere first: a focused app raises no request, as the last test shows.
  focus(other_win->id);
  b.send("ATTENTION 1");
  EXPECT_TRUE(poll_until([&] { return flagged(); }, 20s));
  EXPECT_TRUE(dock->wait([](const auto& u) { return has(u, {{"urgent", "true"}}); }));
  focus(main_win->id);
  EXPECT_TRUE(poll_until([&] { return clear(); }, 20s));
  EXPECT_TRUE(dock->wait([](const auto& u) { return has(u, {{"urgent", "false"}}); }));
}

TEST_F(Attention, AnyWindowOfTheAppEndsIt) {
  b.send("WINOPEN w2\t" + page_path("clear.html") + "\tTwo\t300x200");
  auto second = wait_window_titled(b.launcher().pid(), "Two");
  ASSERT_TRUE(second);
  // Done after the second window has opened, as a new window may take the focus.
  focus(other_win->id);
  b.send("ATTENTION 1");
  EXPECT_TRUE(poll_until([&] { return flagged(); }, 20s));
  // Not focus(): for any window but the main one, that would wait for "focused" to be false.
  xdotool("windowactivate --sync " + std::to_string(second->id));
  EXPECT_TRUE(poll_until([&] { return clear(); }, 20s));
  EXPECT_TRUE(dock->wait([](const auto& u) { return has(u, {{"urgent", "false"}}); }));
}

TEST_F(Attention, InformationalEndsByItself) {
  focus(other_win->id);
  b.send("ATTENTION");
  // Nothing gives the app the focus from here on, so the marks have to go without it.
  EXPECT_TRUE(poll_until([&] { return flagged(); }, 20s));
  EXPECT_TRUE(poll_until([&] { return clear(); }, 20s));
  EXPECT_TRUE(dock->wait([](const auto& u) { return has(u, {{"urgent", "false"}}); }));
}

TEST_F(Attention, NothingWhileTheAppHasFocus) {
  focus(main_win->id);
  b.send("ATTENTION 1");
  // That no request came cannot be waited for, so a badge sent after it serves as the marker.
  b.send("BADGE 7");
  // The badge's update comes after the request was handled, and says so.
  auto u = dock->wait([](const auto& u) { return has(u, {{"count", "7"}}); });
  ASSERT_TRUE(u);
  // A missing "urgent" would read as an empty string and fail here too.
  EXPECT_EQ(u->props["urgent"], "false");
  EXPECT_FALSE(urgency_hint(main_win->id));
}

}  // namespace
}  // namespace kivo::test
