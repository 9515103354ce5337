// Menu bars, the tray and context menus driven through the real widgets:
// keys and clicks through XTest, the tray over the session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "fixture.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kivo::test {
namespace {

// Whether a popup menu (an override-redirect window of menu type) shows.
bool popup_menu_showing() {
  Display* d = display();
  if (!d) return false;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  bool found = false;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || !a.override_redirect ||
        a.map_state != IsViewable)
      continue;
    for (const auto& t : atom_list(kids[i], "_NET_WM_WINDOW_TYPE"))
      found = found || t == "_NET_WM_WINDOW_TYPE_POPUP_MENU";
  }
  if (kids) XFree(kids);
  return found;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wm.ok());
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"KIVOJS_TEST_MENUGET", "1"}}));
    ASSERT_TRUE(b.wait_page_ready());
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "launcher said:\n%s\n", b.launcher().stderr_text().c_str());
  }

  // The reply to a query; also a point by which earlier commands have run.
  std::string get(const std::string& key) {
    const std::string qid = "q" + std::to_string(++qn_);
    b.send("GET " + qid + " " + key);
    const std::string want = "GOT " + qid + " ";
    while (auto line = b.read_line()) {
      if (line->rfind(want, 0) == 0) return line->substr(want.size());
      if (line->rfind("CALL ", 0) != 0) events_.push_back(*line);
    }
    return "<no reply>";
  }
  // The next event line, leaving out replies.
  std::string next_event() {
    if (!events_.empty()) {
      std::string e = events_.front();
      events_.erase(events_.begin());
      return e;
    }
    while (auto line = b.read_line())
      if (line->rfind("GOT ", 0) != 0 && line->rfind("CALL ", 0) != 0) return *line;
    return "<nothing>";
  }
  void send_lines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) b.send(l);
  }
  void focus(const std::string& title) {
    auto w = wait_window_titled(b.launcher().pid(), title);
    ASSERT_TRUE(w) << title;
    xdotool("windowactivate --sync " + std::to_string(w->id));
    xdotool("windowfocus --sync " + std::to_string(w->id));
  }
  // Where a bar widget is on screen once it shows.
  std::optional<Box> rect(const std::string& win, const std::string& label) {
    std::optional<Box> out;
    poll_until([&] {
      const std::string j = get("debug:menurect@" + win + ":" + label);
      Box r;
      if (std::sscanf(j.c_str(), "{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}", &r.x, &r.y,
                      &r.w, &r.h) != 4 || r.w <= 0 || r.h <= 0)
        return false;
      out = r;
      return true;
    }, 10s);
    return out;
  }
  void click(const Box& r, int button = 1) {
    // XTest events are taken in order, so the click lands where the
    // pointer went ("--sync" would wait forever when it is already there).
    xdotool("mousemove " + std::to_string(r.x + r.w / 2) + " " +
            std::to_string(r.y + r.h / 2) + " click " + std::to_string(button));
  }
  // Opens a top-level menu of the window's bar and chooses an entry in it.
  void choose(const std::string& win, const std::string& menu, const std::string& item) {
    auto top = rect(win, menu);
    ASSERT_TRUE(top) << menu;
    click(*top);
    auto entry = rect(win, item);
    ASSERT_TRUE(entry) << item;
    click(*entry);
  }

  WindowManager wm;
  Backend b;
  int qn_ = 0;
  std::vector<std::string> events_;
};

const std::vector<std::string> kMainBar = {
    "MENUBEGIN",
    "MENU File",
    "ITEM new\tNew\tn",
    "ITEM off\tOff\to\td",
    "SUB more\tMore",
    "ITEM deep\tDeep\tshift+d",
    "SUBEND",
    "MENUROLE app",
    "ITEM prefs\tPrefs",
    "MENUEND",
};

TEST_F(Menus, BarsKeysPointerAndReset) {
  send_lines(kMainBar);
  EXPECT_EQ(get("item:new"), R"({"exists":true,"label":"New","checked":false,"enabled":true})");
  EXPECT_EQ(get("item:off"), R"({"exists":true,"label":"Off","checked":false,"enabled":false})");
  EXPECT_EQ(get("item:nothing"), R"({"exists":false})");

  focus("kivojs");
  xdotool("key ctrl+n");
  EXPECT_EQ(next_event(), "MENU new");
  // A disabled item does not fire; the next key shows nothing came between.
  xdotool("key ctrl+o");
  xdotool("key ctrl+shift+d");
  EXPECT_EQ(next_event(), "MENU deep");

  // With the pointer: a plain menu, then the application menu.
  choose("main", "File", "New");
  EXPECT_EQ(next_event(), "MENU new");
  choose("main", "kivojs", "Prefs");
  EXPECT_EQ(next_event(), "MENU prefs");

  // A second window with a bar of its own; the first keeps the app bar.
  b.send("WINOPEN prefs\t" + page_path("hello.html") + "\tPrefs window");
  send_lines({"MENUBEGIN@prefs", "MENU Tools", "ITEM tool\tTool\tt", "MENUEND"});
  EXPECT_EQ(get("item@prefs:tool"),
            R"({"exists":true,"label":"Tool","checked":false,"enabled":true})");
  EXPECT_EQ(get("item@prefs:new"), R"({"exists":false})");
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"New","checked":false,"enabled":true})");
  focus("Prefs window");
  xdotool("key ctrl+n");  // not in this window's bar
  xdotool("key ctrl+t");
  EXPECT_EQ(next_event(), "MENU tool");
  choose("prefs", "Tools", "Tool");
  EXPECT_EQ(next_event(), "MENU tool");

  // Back to the application bar.
  b.send("MENURESET@prefs");
  EXPECT_EQ(get("item@prefs:tool"), R"({"exists":false})");
  EXPECT_EQ(get("item@prefs:new"),
            R"({"exists":true,"label":"New","checked":false,"enabled":true})");
  focus("Prefs window");
  xdotool("key ctrl+t");
  xdotool("key ctrl+n");
  EXPECT_EQ(next_event(), "MENU new");
  // A reset for a window without a bar of its own changes nothing.
  b.send("MENURESET@prefs");
  b.send("MENURESET@nosuch");
  EXPECT_EQ(get("item@prefs:new"),
            R"({"exists":true,"label":"New","checked":false,"enabled":true})");
}

TEST_F(Menus, AboutWithAndWithoutTheHook) {
  b.send("ABOUTHOOK 1");
  choose("main", "kivojs", "About kivojs");
  EXPECT_EQ(next_event(), "MENU about");

  b.send("ABOUTHOOK 0");
  get("item:x");  // the flag is in place
  choose("main", "kivojs", "About kivojs");
  EXPECT_TRUE(wait_window_titled(b.launcher().pid(), "About kivojs"));
}

TEST_F(Menus, UpdatesReachTheLiveWidgets) {
  send_lines(kMainBar);
  b.send("WINOPEN w2\t" + page_path("hello.html") + "\tSecond");
  send_lines({"MENUBEGIN@w2", "MENU Mine", "ITEM new\tMine new\tn", "MENUEND"});

  // Scope "": every bar's copy.
  b.send("MENUUPD new\tRenamed\t1");
  EXPECT_EQ(get("item:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");
  EXPECT_EQ(get("item@w2:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");

  // A window scope reaches only the bar that window shows.
  b.send("MENUUPD@w2 new\tOnly w2\t0");
  EXPECT_EQ(get("item@w2:new"),
            R"({"exists":true,"label":"Only w2","checked":false,"enabled":true})");
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");
  // A window without its own bar: the application bar.
  b.send("MENUUPD@nosuch off\t\t\t1");
  EXPECT_EQ(get("item:off"), R"({"exists":true,"label":"Off","checked":false,"enabled":true})");

  // Nothing given: nothing changes.
  b.send("MENUUPD new");
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");

  // Disabled by an update: the key does nothing; enabled again, it fires.
  b.send("MENUUPD@main new\t\t\t0");
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":false})");
  focus("kivojs");
  xdotool("key ctrl+n");
  xdotool("key ctrl+o");  // enabled by the update above
  EXPECT_EQ(next_event(), "MENU off");
  b.send("MENUUPD@main new\t\t\t1");
  get("item:new");
  xdotool("key ctrl+n");
  EXPECT_EQ(next_event(), "MENU new");
  // Choosing a checked item leaves the check to the backend.
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");

  // The plan follows updates, so a bar built later shows them too.
  b.send("WINOPEN w3\t" + page_path("hello.html") + "\tThird");
  EXPECT_TRUE(wait_window_titled(b.launcher().pid(), "Third"));
  EXPECT_EQ(get("item@w3:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");

  // Context items are found from their specs.
  send_lines({"CTXBEGIN", "ITEM cx\tCtx", "CTXEND", "MENUUPD cx\tCtx2\t1\t0"});
  EXPECT_EQ(get("item@main:cx"),
            R"({"exists":true,"label":"Ctx2","checked":true,"enabled":false})");
}

TEST_F(Menus, ContextMenus) {
  auto w = wait_window_titled(b.launcher().pid(), "kivojs");
  ASSERT_TRUE(w);
  const Box page{w->x + w->width / 2 - 5, w->y + w->height / 2 - 5, 10, 10};
  auto open_menu = [&] {
    focus("kivojs");
    click(page, 3);
    return poll_until(popup_menu_showing, 10s);
  };
  auto close_menu = [&] {
    xdotool("key Escape");
    return poll_until([] { return !popup_menu_showing(); }, 10s);
  };

  // The page's own menu first.
  ASSERT_TRUE(open_menu());
  ASSERT_TRUE(close_menu());

  send_lines({"CTXBEGIN", "ITEM c1\tFirst", "ITEM c2\tSecond", "CTXEND"});
  get("item:c1");
  ASSERT_TRUE(open_menu());
  xdotool("key Down Down Return");
  EXPECT_EQ(next_event(), "CTX c2");
  ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));

  // Suppressed: no menu, while no replacement is active.
  send_lines({"CTXCLEAR", "CTXSUPPRESS 1"});
  get("item:c1");
  focus("kivojs");
  click(page, 3);
  EXPECT_FALSE(poll_until(popup_menu_showing, 2s));
  // A replacement still shows over the suppression.
  send_lines({"CTXBEGIN", "ITEM c3\tThird", "CTXEND"});
  get("item:c3");
  ASSERT_TRUE(open_menu());
  xdotool("key Down Return");
  EXPECT_EQ(next_event(), "CTX c3");
  ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));

  // Cleared and no longer suppressed: the page's own menu again, and
  // choosing from it reports nothing.
  send_lines({"CTXCLEAR", "CTXSUPPRESS 0"});
  get("item:c3");
  ASSERT_TRUE(open_menu());
  ASSERT_TRUE(close_menu());
  EXPECT_EQ(get("item:c3"), R"({"exists":false})");
}

// --- tray --------------------------------------------------------------------

// A StatusNotifierWatcher on the session bus that keeps the items that
// registered for as long as their bus names exist.
class Watcher {
 public:
  Watcher() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus_) start();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~Watcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ready() { return poll_until([&] { return owned_.load(); }, 10s); }
  std::set<std::string> items() {
    std::lock_guard<std::mutex> l(mu_);
    return items_;
  }

 private:
  void start() {
    static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)xml";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* name;
            g_variant_get(params, "(&s)", &name);
            static_cast<Watcher*>(self)->add(name);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GError**, gpointer self) -> GVariant* {
          const std::string n = name;
          if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (n == "ProtocolVersion") return g_variant_new_int32(0);
          std::vector<const char*> v;
          auto items = static_cast<Watcher*>(self)->items();
          for (const auto& s : items) v.push_back(s.c_str());
          return g_variant_new_strv(v.data(), static_cast<gssize>(v.size()));
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vt,
                                      this, nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Watcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  void add(const std::string& name) {
    {
      std::lock_guard<std::mutex> l(mu_);
      items_.insert(name);
    }
    g_bus_watch_name_on_connection(
        bus_, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar* gone, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          std::lock_guard<std::mutex> l(w->mu_);
          w->items_.erase(gone);
        },
        this, nullptr);
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  std::atomic<bool> owned_{false};
  std::mutex mu_;
  std::set<std::string> items_;
};

// A PNG of w x h opaque pixels (stored deflate blocks, no compression).
std::string png(int w, int h) {
  auto crc = [](const std::string& s) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) raw += std::string("\x20\x80\xe0", 3);
  }
  std::string z = "\x78\x01";
  for (size_t off = 0; off < raw.size() || off == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - off);
    const bool last = off + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z += raw.substr(off, n);
    off += n;
    if (last) break;
  }
  uint32_t a = 1, bsum = 0;
  for (unsigned char c : raw) a = (a + c) % 65521, bsum = (bsum + a) % 65521;
  z += be32((bsum << 16) | a);
  std::string ihdr = be32(static_cast<uint32_t>(w)) + be32(static_cast<uint32_t>(h)) +
                     std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) +
         chunk("IEND", "");
}

class Tray : public Menus {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watcher.ready());
    Menus::SetUp();
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
  }
  void TearDown() override {
    if (bus) g_object_unref(bus);
    Menus::TearDown();
  }
  std::string item_name() {
    std::string name;
    poll_until([&] {
      auto items = watcher.items();
      if (items.empty()) return false;
      name = *items.begin();
      return true;
    }, 10s);
    return name;
  }
  GVariant* call(const std::string& name, const char* path, const char* iface, const char* method,
                 GVariant* params) {
    return g_dbus_connection_call_sync(bus, name.c_str(), path, iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  GVariant* prop(const std::string& name, const char* p) {
    GVariant* r = call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", p));
    if (!r) return nullptr;
    GVariant* v;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string str_prop(const std::string& name, const char* p) {
    GVariant* v = prop(name, p);
    if (!v) return "<none>";
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr)
                                                                  : g_variant_print(v, FALSE);
    g_variant_unref(v);
    return s;
  }
  // Menu entries as "id label enabled toggle-state" lines, depth first.
  std::vector<std::string> layout(const std::string& name) {
    std::vector<std::string> out;
    GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    std::function<void(GVariant*)> walk = [&](GVariant* node) {
      gint32 id;
      GVariant* props;
      GVariant* kids;
      g_variant_get(node, "(i@a{sv}@av)", &id, &props, &kids);
      if (id != 0) {
        const gchar* label = "-";
        gboolean enabled = TRUE;
        gint32 toggle = -1;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        g_variant_lookup(props, "toggle-state", "i", &toggle);
        out.push_back(std::to_string(id) + " " + label + " " + (enabled ? "on" : "off") + " " +
                      std::to_string(toggle));
      }
      for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* v = g_variant_get_child_value(kids, i);
        GVariant* child = g_variant_get_variant(v);
        walk(child);
        g_variant_unref(child);
        g_variant_unref(v);
      }
      g_variant_unref(props);
      g_variant_unref(kids);
    };
    walk(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  int id_of(const std::vector<std::string>& entries, const std::string& label) {
    for (const auto& e : entries)
      if (e.find(" " + label + " ") != std::string::npos) return std::atoi(e.c_str());
    return -1;
  }
  void menu_click(const std::string& name, int id) {
    GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  void activate(const std::string& name) {
    GVariant* r = call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0));
    if (r) g_variant_unref(r);
  }

  Watcher watcher;
  GDBusConnection* bus = nullptr;
};

TEST_F(Tray, PropertiesClicksMenuAndRemoval) {
  const std::string icon = b.dir() + "/wide.png";
  write_file(icon, png(40, 20));
  send_lines({"TRAYBEGIN Title\t" + icon + "\t1\tTip text\t1", "ITEM a\tAlpha",
              "ITEM b\tBeta\t\td", "ROLEITEM copy", "SUB s\tSub", "ITEM c\tGamma", "SUBEND",
              "TRAYEND"});
  const std::string name = item_name();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(str_prop(name, "Title"), "Title");
  EXPECT_EQ(str_prop(name, "Status"), "Active");
  EXPECT_EQ(str_prop(name, "ToolTip"), "('', [], 'Tip text', '')");
  EXPECT_EQ(str_prop(name, "ItemIsMenu"), "false");
  GVariant* pix = prop(name, "IconPixmap");
  ASSERT_TRUE(pix);
  ASSERT_EQ(g_variant_n_children(pix), 1u);
  gint32 pw, ph;
  g_variant_get_child(pix, 0, "(ii@ay)", &pw, &ph, nullptr);
  EXPECT_EQ(pw, 36);  // twice as wide as high, 18 high
  EXPECT_EQ(ph, 18);
  g_variant_unref(pix);
  EXPECT_EQ(get("debug:tray"),
            R"({"exists":true,"menuAttached":false,"menuHeld":true,"icon":true,"title":"Title"})");
  EXPECT_EQ(get("traypos"), "null");

  // Primary action: the click is the icon's own.
  activate(name);
  EXPECT_EQ(next_event(), "TRAYCLICK");

  // The menu: role items produce nothing; a disabled item does not fire.
  auto entries = layout(name);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].substr(entries[1].find(' ')), " Beta off -1");
  menu_click(name, id_of(entries, "Beta"));
  menu_click(name, id_of(entries, "Gamma"));
  EXPECT_EQ(next_event(), "TRAY c");

  // Updates show in the served menu and in the queries.
  b.send("MENUUPD a\tAlpha 2\t1");
  b.send("MENUUPD@main b\t\t\t1");  // a window scope does not reach the tray
  EXPECT_EQ(get("item:a"), R"({"exists":true,"label":"Alpha 2","checked":true,"enabled":true})");
  EXPECT_EQ(get("item@main:a"), R"({"exists":false})");
  entries = layout(name);
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      std::to_string(id_of(entries, "Alpha 2")) + " Alpha 2 on 1"),
            entries.end());
  EXPECT_EQ(get("item:b"), R"({"exists":true,"label":"Beta","checked":false,"enabled":false})");

  // Items without a primary action: a click opens the menu, nothing is sent.
  send_lines({"TRAYBEGIN T2", "ITEM x\tX", "TRAYEND"});
  EXPECT_EQ(get("debug:tray"),
            R"({"exists":true,"menuAttached":true,"menuHeld":false,"icon":false,"title":"T2"})");
  EXPECT_EQ(str_prop(name, "ItemIsMenu"), "true");
  activate(name);
  menu_click(name, id_of(layout(name), "X"));
  EXPECT_EQ(next_event(), "TRAY x");

  // Removed: gone from the watcher, the last items still answer.
  b.send("TRAYREMOVE");
  EXPECT_TRUE(poll_until([&] { return watcher.items().empty(); }, 10s));
  EXPECT_EQ(get("debug:tray"), R"({"exists":false})");
  EXPECT_EQ(get("traypos"), "null");
  EXPECT_EQ(get("item:x"), R"({"exists":true,"label":"X","checked":false,"enabled":true})");

  // A title-only tray reports left clicks.
  send_lines({"TRAYBEGIN Only"});
  b.send("TRAYEND");
  const std::string again = item_name();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(str_prop(again, "Title"), "Only");
  activate(again);
  EXPECT_EQ(next_event(), "TRAYCLICK");
}

}  // namespace
}  // namespace kivo::test
