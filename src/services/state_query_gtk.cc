// "GET" on GTK and X11. Window, pointer, display, idle and app facts are
// read from GDK and the X server as the query runs; the answers that need
// another process (the clipboard's owner, UPower, NetworkManager) are
// asked asynchronously under a held command queue with a deadline, so a
// stalled or absent service delays only its own reply, by at most a second,
// and never runs later commands ahead of it the way a nested loop would.
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "audio/audio.h"
#include "core/link.h"
#include "core/settings.h"
#include "core/wire.h"
#include "menus/menu_model.h"
#include "menus/menus.h"
#include "services/dock_gtk.h"
#include "services/services_gtk.h"
#include "windows/chrome.h"
#include "windows/state_events.h"
#include "windows/window_cmds.h"
#include "windows/windows.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>
#include <xcb/xcb.h>

#include "services/x11_windows_gtk.h"

namespace kivo {

// --- X11 helpers (shared with the window mover) -------------------------------

Display* xdisplay() {
  // Null without a display or when GDK runs on another backend such as Wayland. Callers in this
  // code test for it before making X calls.
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d) ? GDK_DISPLAY_XDISPLAY(d) : nullptr;
}

// GDK caches the atom, so repeated lookups of a name do not cost a server round trip each. It
// resolves names on the default display, so the result belongs with the connection xdisplay gives.
Atom atom(const char* name) { return gdk_x11_get_xatom_by_name(name); }

// A property's items (32-bit items come as longs); empty when absent.
std::vector<unsigned long> prop_longs(Display* dpy, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The window may belong to another program and can be gone by now. Without the trap the
  // resulting X error would reach GDK's handler, which ends the process.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  // The length counts 32-bit units, so at most 1024 items are read and a longer list is cut there.
  const int rc = XGetWindowProperty(dpy, w, atom(name), 0, 1024, False, type, &actual, &format,
                                    &n, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  // Xlib stores each 32-bit item in an unsigned long, which is 8 bytes on 64-bit Linux. Reading
  // the data as uint32_t would give wrong items. Data of another format is treated like an absent
  // property.
  if (rc == Success && data && format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> prop_bytes(Display* dpy, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  // Here too the length is in 32-bit units: 65536 of them allow 262144 bytes.
  const int rc = XGetWindowProperty(dpy, w, atom(name), 0, 65536, False, type, &actual, &format,
                                    &n, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  std::optional<std::string> out;
  // An absent property has the actual type None and gives nullopt, while one that exists with no
  // bytes gives an empty string. The byte count is passed along because values such as WM_CLASS
  // contain NULs.
  if (rc == Success && data && format == 8 && actual != None)
    out = std::string(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return out;
}

std::optional<long> window_pid(Display* dpy, Window w) {
  auto v = prop_longs(dpy, w, "_NET_WM_PID", XA_CARDINAL);
  // Zero counts as no process id, the same as a missing property.
  if (v.empty() || v[0] == 0) return std::nullopt;
  return static_cast<long>(v[0]);
}

// WM_CLASS: instance and class.
std::pair<std::string, std::string> wm_class(Display* dpy, Window w) {
  auto v = prop_bytes(dpy, w, "WM_CLASS", XA_STRING);
  if (!v) return {};
  // The property holds two strings, each ended by a NUL. "term\0Term\0" splits at 4 into "term"
  // and "Term\0", and the trailing NUL is then dropped. Without a NUL the whole value is the
  // instance and the class stays empty.
  const size_t nul = v->find('\0');
  std::string inst = v->substr(0, nul);
  std::string cls = nul == std::string::npos ? "" : v->substr(nul + 1);
  if (!cls.empty() && cls.back() == '\0') cls.pop_back();
  return {inst, cls};
}

std::string window_title(Display* dpy, Window w) {
  // The UTF-8 title is preferred and returned unconverted; the older property is only asked for
  // when this one gives nothing.
  if (auto t = prop_bytes(dpy, w, "_NET_WM_NAME", atom("UTF8_STRING"))) return *t;
  // WM_NAME is Latin-1 by definition (STRING), or the locale's COMPOUND_TEXT.
  if (auto t = prop_bytes(dpy, w, "WM_NAME", AnyPropertyType)) return text_as_utf8(*t);
  return "";
}

// The outer frame of a client window, root coordinates.
std::optional<RootRect> client_frame(Display* dpy, Window w) {
  XWindowAttributes a;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  Status ok = XGetWindowAttributes(dpy, w, &a);
  int rx = 0, ry = 0;
  Window child;
  // The position in the attributes is relative to the parent, which is often the window manager's
  // own frame. Translating the client's (0, 0) gives its place on the root window instead.
  if (ok) ok = XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  // Either call failing, for instance because the window closed meanwhile, gives no frame at all
  // instead of a partly filled one.
  if (!ok) return std::nullopt;
  RootRect r{double(rx), double(ry), double(a.width), double(a.height)};
  auto ext = prop_longs(dpy, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left right top bottom
  // Moves the corner out by left and top and grows the size by both sides. A client at (110, 130)
  // of 800 by 600 with extents 10, 10, 30, 10 becomes (100, 100) of 820 by 640. Without the four
  // values the client area stands for the frame.
  if (ext.size() == 4) {
    r.x -= double(ext[0]);
    r.y -= double(ext[2]);
    r.w += double(ext[0] + ext[1]);
    r.h += double(ext[2] + ext[3]);
  }
  return r;
}

namespace {

// The app an X window belongs to: its desktop entry, found by the GTK
// application id or the WM_CLASS, names it; without one the class does.
struct AppName {
  // The id is set only when a desktop entry was found; a name taken from the class leaves it
  // empty.
  std::optional<std::string> name, id;
};
AppName app_name_for(Display* dpy, Window w) {
  // Tried in order of preference: the application id, the class, the class in lower case, then the
  // instance in both forms. Entry file names are case sensitive and often lower case, so class
  // "Term" also tries "term.desktop".
  std::vector<std::string> candidates;
  if (auto id = prop_bytes(dpy, w, "_GTK_APPLICATION_ID", atom("UTF8_STRING")))
    candidates.push_back(*id);
  auto [inst, cls] = wm_class(dpy, w);
  for (const std::string& c : {cls, inst}) {
    if (c.empty()) continue;
    candidates.push_back(c);
    gchar* lower = g_ascii_strdown(c.c_str(), -1);
    candidates.emplace_back(lower);
    g_free(lower);
  }
  // The first candidate with an installed entry wins, and its own spelling becomes the id.
  for (const std::string& c : candidates) {
    GDesktopAppInfo* info = g_desktop_app_info_new((c + ".desktop").c_str());
    if (!info) continue;
    AppName out;
    if (const char* n = g_app_info_get_name(G_APP_INFO(info))) out.name = text_as_utf8(n);
    out.id = c;
    g_object_unref(info);
    return out;
  }
  AppName out;
  if (!cls.empty()) out.name = text_as_utf8(cls);
  return out;
}

// --- geometry ----------------------------------------------------------------

GdkMonitor* primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // X need not have a primary monitor set, so the first one stands in. The result is still null
  // when there are no monitors.
  return m ? m : gdk_display_get_monitor(d, 0);
}

RootRect rect_of(const GdkRectangle& g) { return {double(g.x), double(g.y), double(g.width), double(g.height)}; }

// Where the wire's origin lies: the same corner screen_point_for_wire uses.
RootRect primary_rect() {
  // Without a monitor the origin stays at (0, 0), so root coordinates pass to the wire unshifted.
  GdkRectangle g{0, 0, 0, 0};
  if (GdkMonitor* m = primary_monitor()) gdk_monitor_get_geometry(m, &g);
  return rect_of(g);
}

// The page area of a window in root coordinates, the window's client area
// being at (ox, oy): its web view's allocation (a menu bar sits above it,
// inside the window).
RootRect page_rect_at(GtkWindow* window, WebKitWebView* view, int ox, int oy) {
  GtkWidget* top = GTK_WIDGET(window);
  int wx = 0, wy = 0, w = 0, h = 0;
  // A view that is not realized has no usable allocation, so the fallback takes the size from
  // page_size_of and puts the page at the client area's corner. With the client area at (100, 120)
  // and the view 25 below its top, the page starts at (100, 145).
  if (view && gtk_widget_get_realized(GTK_WIDGET(view)) &&
      gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &wx, &wy)) {
    w = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    h = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  } else {
    page_size_of(window, w, h);
  }
  return RootRect{double(ox + wx), double(oy + wy), double(w), double(h)};
}

GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realized has no GdkWindow and so no place on a monitor; the primary one
  // is used then.
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
  return m ? m : primary_monitor();
}

// --- keys --------------------------------------------------------------------

std::string windows_json() {
  std::string s = "[";
  if (g_w) s += "\"main\"";
  for (const auto& [id, e] : g_windows) {
    // A length above 1 means something follows the bracket already, so the comma is right with or
    // without "main" in front.
    if (s.size() > 1) s += ',';
    s += json_escape(id);
  }
  return s + "]";
}

// What the X server says of a top-level window, asked in one round trip
// (each Xlib call would wait for its own): its place on the root window,
// its size, the frame the window manager put around it and the Motif
// hints (flags, functions, ...).
struct XWinFacts {
  // Empty when the position or the size could not be read.
  std::optional<RootRect> frame;
  // Empty when the window has no such property, which leaves the caller's defaults in force.
  std::vector<uint32_t> motif;
};
XWinFacts x_win_facts(Display* dpy, Window w) {
  XWinFacts out;
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const xcb_window_t root = DefaultRootWindow(dpy);
  // All four requests are sent before the first reply is read. Waiting for a reply between them
  // would turn one round trip into four.
  auto pos_c = xcb_translate_coordinates(c, w, root, 0, 0);
  auto geo_c = xcb_get_geometry(c, w);
  auto ext_c = xcb_get_property(c, 0, w, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4);
  auto mwm_c = xcb_get_property(c, 0, w, atom("_MOTIF_WM_HINTS"), XCB_GET_PROPERTY_TYPE_ANY, 0, 5);
  // Passing err makes a failed request land here instead of in the connection's event queue. It is
  // freed and cleared before each further call, so an old error is never freed twice.
  xcb_generic_error_t* err = nullptr;
  auto* pos = xcb_translate_coordinates_reply(c, pos_c, &err);
  free(err);
  err = nullptr;
  auto* geo = xcb_get_geometry_reply(c, geo_c, &err);
  free(err);
  err = nullptr;
  auto* ext = xcb_get_property_reply(c, ext_c, &err);
  free(err);
  err = nullptr;
  auto* mwm = xcb_get_property_reply(c, mwm_c, &err);
  free(err);
  if (pos && geo) {
    RootRect r{double(pos->dst_x), double(pos->dst_y), double(geo->width), double(geo->height)};
    // Sixteen bytes are the four extents. xcb packs them as real 32-bit values, unlike prop_longs,
    // where each takes an unsigned long.
    if (ext && ext->format == 32 && xcb_get_property_value_length(ext) == 16) {
      auto* e = static_cast<const uint32_t*>(xcb_get_property_value(ext));  // left right top bottom
      r.x -= e[0];
      r.y -= e[2];
      r.w += e[0] + e[1];
      r.h += e[2] + e[3];
    }
    out.frame = r;
  }
  if (mwm && mwm->format == 32) {
    auto* v = static_cast<const uint32_t*>(xcb_get_property_value(mwm));
    // The length is in bytes, so it is divided by 4 to count items: a full five-item hint is 20
    // bytes.
    out.motif.assign(v, v + xcb_get_property_value_length(mwm) / 4);
  }
  free(pos);
  free(geo);
  free(ext);
  free(mwm);
  return out;
}

// The X facts of a window are kept until the X server says something
// changed them: a configure (moved, resized), a property (the frame
// extents, the Motif hints) or a state change. So repeated queries of a
// window at rest ask the server nothing.
gboolean forget_x_facts(GtkWidget* w, GdkEvent*, gpointer) {
  // Replacing the data with null runs its destroy function, which deletes the facts. A reference
  // got from cached_x_facts is dead after this.
  g_object_set_data(G_OBJECT(w), "kivo-x-facts", nullptr);
  // FALSE lets the event go on to the other handlers, which still need it.
  return FALSE;
}

// The reference holds only until one of the watched events arrives, so a caller must copy the
// facts before control returns to the main loop.
const XWinFacts& cached_x_facts(GtkWindow* window, Display* dpy, Window xid) {
  GObject* o = G_OBJECT(window);
  // The mark makes the handlers connect once per window; without it each query would add five
  // more.
  if (!g_object_get_data(o, "kivo-x-facts-watch")) {
    for (const char* sig : {"configure-event", "property-notify-event", "window-state-event",
                            "map-event", "unmap-event"})
      g_signal_connect(o, sig, G_CALLBACK(forget_x_facts), nullptr);
    g_object_set_data(o, "kivo-x-facts-watch", GINT_TO_POINTER(1));
  }
  auto* facts = static_cast<XWinFacts*>(g_object_get_data(o, "kivo-x-facts"));
  // An answer with missing parts is kept like a full one and asked again only after a watched
  // event. The destroy function also deletes the facts when the window itself goes away.
  if (!facts) {
    facts = new XWinFacts(x_win_facts(dpy, xid));
    g_object_set_data_full(o, "kivo-x-facts", facts,
                           [](gpointer p) { delete static_cast<XWinFacts*>(p); });
  }
  return *facts;
}

std::string win_state_json(const std::string& id) {
  GtkWindow* window = g_w ? window_for_id(g_w, id) : nullptr;
  // An id that names no window is answered with null, not with an object of defaults.
  if (!window) return "null";
  WebKitWebView* view = webview_for_id(g_w, id);
  WinFacts f;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  Display* dpy = xdisplay();
  XWinFacts x;
  // Copied out of the cache, for the cached facts can be deleted by an event. Before the window is
  // realized there is no X window to ask, and the frame stays all zero.
  if (gw && dpy) x = cached_x_facts(window, dpy, GDK_WINDOW_XID(gw));
  if (x.frame) f.frame = *x.frame;
  page_size_of(window, f.page_w, f.page_h);
  const GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  f.fullscreen = is_fullscreen(window) || (st & GDK_WINDOW_STATE_FULLSCREEN);
  f.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
  // GTK still calls a minimized window visible, so that state is taken out here. This needs
  // f.minimized to be set first.
  f.visible = gtk_widget_is_visible(GTK_WIDGET(window)) && !f.minimized;
  f.focused = gtk_window_is_active(window);
  f.resizable = gtk_window_get_resizable(window);
  f.click_through = g_object_get_data(G_OBJECT(window), "kivo-clickthrough") != nullptr;
  // A window without the stored level reads as 0, which is Normal. The clamp keeps other stored
  // numbers within the enumerators.
  f.level = static_cast<WinLevel>(
      std::clamp(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "kivo-level")), 0, 3));
  f.all_spaces = st & GDK_WINDOW_STATE_STICKY;
  f.decorated = gtk_window_get_decorated(window);
  // Bit 1 of the first item says that the second, the functions, is meant to be used. Without it
  // the controls keep their default of all offered.
  if (f.decorated && x.motif.size() >= 2 && (x.motif[0] & 1)) {
    // The buttons the window manager was told to offer.
    const bool all = x.motif[1] & 1;  // "all but the ones listed"
    // The "all" bit inverts the list. A value of 17 (1 + 16) offers everything except maximize,
    // while 40 (8 + 32) offers only minimize and close.
    auto has = [&](uint32_t bit) { return all ? !(x.motif[1] & bit) : (x.motif[1] & bit) != 0; };
    f.minimize = has(8);
    f.maximize = has(16);
    f.close = has(32);
  }
  f.controls_pos_json = traffic_pos_json(is_main_id(id) ? "main" : id);
  // A null slot leaves the default, not transparent.
  if (const bool* t = transparent_slot_for(id)) f.transparent = *t;
  f.vibrancy = win_vibrancy(id, g_chrome_vibrancy);
  f.accepts_first_mouse = view && get_accepts_first_mouse(view);
  // The display that holds the window's centre (asking GDK would cost
  // another round trip).
  GdkMonitor* m = gdk_display_get_monitor_at_point(gdk_display_get_default(),
                                                   int(f.frame.x + f.frame.w / 2),
                                                   int(f.frame.y + f.frame.h / 2));
  if (!m) m = monitor_of(window);
  if (m) {
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    f.screen = rect_of(g);
    f.scale = gdk_monitor_get_scale_factor(m);
  }
  return win_json(f, primary_rect());
}

std::string mouse_state_json(const std::string& id) {
  GdkDisplay* d = gdk_display_get_default();
  Display* dpy = xdisplay();
  MouseFacts f;
  // An unknown id only leaves the window part null; the pointer and its screen are still answered.
  GtkWindow* window = g_w ? window_for_id(g_w, id) : nullptr;
  GdkWindow* gw = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (dpy) {
    // The pointer and the window's place, asked in one round trip.
    xcb_connection_t* c = XGetXCBConnection(dpy);
    const xcb_window_t root = DefaultRootWindow(dpy);
    auto ptr_c = xcb_query_pointer(c, root);
    // This request is sent, and its reply awaited, only when there is a GdkWindow. An empty cookie
    // belongs to no request and must not be waited on.
    xcb_translate_coordinates_cookie_t pos_c{};
    if (gw) pos_c = xcb_translate_coordinates(c, GDK_WINDOW_XID(gw), root, 0, 0);
    xcb_generic_error_t* err = nullptr;
    if (auto* ptr = xcb_query_pointer_reply(c, ptr_c, &err)) {
      f.x = ptr->root_x;
      f.y = ptr->root_y;
      free(ptr);
    }
    free(err);
    if (gw) {
      err = nullptr;
      auto* pos = xcb_translate_coordinates_reply(c, pos_c, &err);
      free(err);
      if (pos) {
        // Set only when the server gave the window's place, so a failed request reads as no window
        // instead of one at (0, 0). The page area is used, so the position does not count a menu
        // bar above it.
        f.content = page_rect_at(window, webview_for_id(g_w, id), pos->dst_x, pos->dst_y);
        free(pos);
      }
    }
  }
  // Without an X display, or if the pointer query failed, the pointer is still (0, 0) and this
  // picks the monitor for that point.
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, int(f.x), int(f.y));
  if (!m) m = primary_monitor();
  if (m) {
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    f.screen = rect_of(g);
    f.scale = gdk_monitor_get_scale_factor(m);
  }
  return mouse_json(f, primary_rect());
}

}  // namespace

std::vector<ScreenFacts> screen_list() {
  GdkDisplay* d = gdk_display_get_default();
  std::vector<ScreenFacts> list;
  GdkMonitor* primary = primary_monitor();
  GdkScreen* screen = gdk_display_get_default_screen(d);
  // No display means no monitors and an empty list.
  const int n = d ? gdk_display_get_n_monitors(d) : 0;
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    ScreenFacts s;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    s.frame = rect_of(g);
    gdk_monitor_get_workarea(m, &g);
    s.work = rect_of(g);
    s.scale = gdk_monitor_get_scale_factor(m);
    // The output lookup belongs to GDK's deprecated per-screen calls, and the guards silence just
    // that warning. The id stays 0 when the screen is not an X11 one.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (screen && GDK_IS_X11_SCREEN(screen))
      s.id = static_cast<long>(gdk_x11_screen_get_monitor_output(screen, i));
    G_GNUC_END_IGNORE_DEPRECATIONS
    const char* maker = gdk_monitor_get_manufacturer(m);
    const char* model = gdk_monitor_get_model(m);
    // The space is added only when a model follows: maker "AB" and model "27" give "AB 27", and
    // "AB" alone stays without a trailing space. With neither the name is empty.
    if (maker && *maker) s.name = std::string(maker) + (model && *model ? " " : "");
    if (model) s.name += model;
    // The primary display goes to the front because screens_json marks entry 0 as primary. The
    // others keep GDK's order behind it.
    if (m == primary)
      list.insert(list.begin(), std::move(s));
    else
      list.push_back(std::move(s));
  }
  return list;
}

namespace {

std::string screens_state_json() { return screens_json(screen_list(), primary_rect()); }

std::string idle_state_json() {
  Display* dpy = xdisplay();
  double seconds = 0;
  int ev = 0, err = 0;
  // Without the extension, or if the query fails, the answer is 0 seconds, as if input had just
  // come. The server reports milliseconds, so 1234 becomes 1.234.
  if (dpy && XScreenSaverQueryExtension(dpy, &ev, &err)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info))
        seconds = info->idle / 1000.0;
      XFree(info);
    }
  }
  return idle_json(seconds);
}

std::string other_windows_state_json() {
  Display* dpy = xdisplay();
  if (!dpy) return "null";
  const Window root = DefaultRootWindow(dpy);
  // The window manager keeps this list on the root window. With no such property it is empty, and
  // the answer is an empty array, while a missing X display gives null.
  auto clients = prop_longs(dpy, root, "_NET_CLIENT_LIST", XA_WINDOW);
  const long self = ::getpid();
  const Atom normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
  const Atom skip = atom("_NET_WM_STATE_SKIP_TASKBAR");
  std::vector<OtherApp> apps;
  // Maps a process id to its place in apps, so windows of one process are grouped even when others
  // lie between them. Indexes are kept instead of pointers because apps may reallocate as it
  // grows.
  std::map<long, size_t> index_of;
  std::map<long, bool> in_taskbar;
  for (unsigned long c : clients) {
    const Window w = c;
    auto pid = window_pid(dpy, w);
    // Windows without a process id cannot be assigned to an app and are passed over, as are this
    // process's own.
    if (!pid || *pid == self) continue;
    auto it = index_of.find(*pid);
    if (it == index_of.end()) {
      // Looked up once per process, from the first of its windows in the list. Later windows with
      // another class do not rename the app.
      AppName n = app_name_for(dpy, w);
      OtherApp a;
      a.name = n.name.value_or("");
      a.bundle_id = n.id;
      a.pid = *pid;
      it = index_of.emplace(*pid, apps.size()).first;
      apps.push_back(std::move(a));
    }
    auto types = prop_longs(dpy, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    auto states = prop_longs(dpy, w, "_NET_WM_STATE", XA_ATOM);
    // Only the first type counts, being the one the window prefers. A window that names no type is
    // taken as a normal one.
    const bool is_normal = types.empty() || types[0] == normal;
    const bool skipped = std::find(states.begin(), states.end(), skip) != states.end();
    if (is_normal && !skipped) in_taskbar[*pid] = true;
    std::optional<OtherWindow> entry;
    // A window whose frame cannot be read is still pushed, as nullopt, so that the windows after
    // it keep their indexes.
    if (auto r = client_frame(dpy, w)) entry = OtherWindow{window_title(dpy, w), *r};
    apps[it->second].windows.push_back(std::move(entry));
  }
  // Drops whole apps without a single normal window in the taskbar; one such window keeps all
  // windows of its app, dialogs included. This has to wait until the loop is over, since erasing
  // shifts the places index_of refers to. An id missing from in_taskbar reads as false.
  std::erase_if(apps, [&](const OtherApp& a) { return !in_taskbar[a.pid]; });
  return other_windows_json(apps, primary_rect());
}

std::string traffic_pos_state_json() {
  GtkWindow* window = g_w ? window_for_id(g_w, "main") : nullptr;
  // With the window manager's title bar there is no own strip of controls to measure, and the
  // answer is the same as without a main window.
  if (!window || gtk_window_get_decorated(window)) return "{\"hidden\":true}";
  // The launcher's own strip of controls: its close button.
  GtkWidget* close = nullptr;
  // Held in a std::function so that the lambda can call itself. It goes depth first, and once the
  // button is found the remaining calls return at once.
  std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
    if (close) return;
    const char* name = gtk_widget_get_name(w);
    if (GTK_IS_BUTTON(w) && name && std::strcmp(name, "kivo-close") == 0) {
      close = w;
      return;
    }
    if (GTK_IS_CONTAINER(w)) {
      // GTK hands out a new list here, so the list is freed but the widgets in it are not.
      GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* k = kids; k; k = k->next) find(GTK_WIDGET(k->data));
      g_list_free(kids);
    }
  };
  find(GTK_WIDGET(window));
  int x = 0, y = 0;
  // The visible flag is the button's own; being mapped also requires its parents to be shown. The
  // translation comes last, as it fills x and y only for a button that passed the other tests.
  if (!close || !gtk_widget_is_visible(close) || !gtk_widget_get_mapped(close) ||
      !gtk_widget_translate_coordinates(close, GTK_WIDGET(window), 0, 0, &x, &y))
    return "{\"hidden\":true}";
  return "{\"fromTop\":" + fixed(y, 1) + ",\"x\":" + fixed(x, 1) + "}";
}

std::string activation_json() {
  bool active = false;
  GList* tops = gtk_window_list_toplevels();
  // One active window of any kind is enough, so a dialog counts as well as the main window.
  for (GList* t = tops; t; t = t->next)
    if (gtk_window_is_active(GTK_WINDOW(t->data))) active = true;
  g_list_free(tops);
  GtkWindow* main = g_w ? window_for_id(g_w, "main") : nullptr;
  // A main window that does not exist counts as hidden.
  const bool hidden = !main || !gtk_widget_is_visible(GTK_WIDGET(main));
  return std::string("{\"policy\":\"") + (g_accessory ? "accessory" : "regular") +
         "\",\"active\":" + (active ? "true" : "false") +
         ",\"hidden\":" + (hidden ? "true" : "false") + "}";
}

// --- D-Bus: UPower and NetworkManager ----------------------------------------

constexpr GDBusCallFlags kCallFlags = G_DBUS_CALL_FLAGS_NO_AUTO_START;

// One asynchronous D-Bus call that is a part of a reply.
void dbus_call(GDBusConnection* bus, const AsyncRef& r, const char* dest, const char* path,
               const char* iface, const char* method, GVariant* args,
               std::function<void(GVariant*)> done) {
  // Holds its own reference to the reply, which keeps it alive until D-Bus calls back, even if the
  // deadline has long answered the query.
  struct Call {
    AsyncRef reply;
    std::function<void(GVariant*)> done;
  };
  // Counted before the call is started, so the reply cannot be finished while this part is still
  // on its way. Each begin is matched by the one async_part_end in the callback.
  async_part_begin(r);
  g_dbus_connection_call(
      bus, dest, path, iface, method, args, nullptr, kCallFlags, kReplyDeadlineMs, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        // Takes over the Call allocated below, so it is freed however the callback ends.
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        // After the deadline the result is dropped, because the reply has been sent. Otherwise
        // done runs for failures too, with null, so chains that count their answers still advance.
        if (!c->reply->done) c->done(v);
        if (v) g_variant_unref(v);
        // Must come after done, which may start further calls. With one part open, a nested call
        // raises the count to 2 and this lowers it to 1; the other order would reach 0 and answer
        // too soon.
        async_part_end(c->reply);
      },
      new Call{r, std::move(done)});
}

void get_all(GDBusConnection* bus, const AsyncRef& r, const char* dest, const char* path,
             const char* iface, std::function<void(GVariant* dict)> done) {
  dbus_call(bus, r, dest, path, "org.freedesktop.DBus.Properties", "GetAll",
            g_variant_new("(s)", iface), [done](GVariant* v) {
              // Passes a failed call on as a null dictionary, which lookup and lookup_str accept
              // and answer with nullopt.
              if (!v) return done(nullptr);
              // GetAll returns a tuple with the dictionary as its only member. It is released
              // right after done, so done has to copy what it wants to keep.
              GVariant* dict = g_variant_get_child_value(v, 0);
              done(dict);
              g_variant_unref(dict);
            });
}

// T must be the C type that belongs to the format: gboolean for "b", guint32 for "u", gint64 for
// "x", guint8 for "y", double for "d". GLib writes through the pointer by the format, so a wrong
// pair writes the wrong size. A missing key or a value of another type gives nullopt.
template <class T>
std::optional<T> lookup(GVariant* dict, const char* key, const char* type) {
  if (!dict) return std::nullopt;
  T v{};
  if (!g_variant_lookup(dict, key, type, &v)) return std::nullopt;
  return v;
}

std::optional<std::string> lookup_str(GVariant* dict, const char* key, const char* type = "s") {
  if (!dict) return std::nullopt;
  GVariant* v = g_variant_lookup_value(dict, key, G_VARIANT_TYPE(type));
  if (!v) return std::nullopt;
  std::string out;
  // A byte array is taken by length, since an SSID may contain NULs or bytes that are not UTF-8.
  // The other types used here, "s" and "o", are NUL-terminated text.
  if (std::strcmp(type, "ay") == 0) {
    gsize n = 0;
    const void* p = g_variant_get_fixed_array(v, &n, 1);
    out.assign(static_cast<const char*>(p), n);
  } else {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  return out;
}

// The system bus, asked for without blocking; `then` gets null when there
// is none.
void with_system_bus(const AsyncRef& r, std::function<void(GDBusConnection*)> then) {
  struct Ask {
    AsyncRef reply;
    std::function<void(GDBusConnection*)> then;
  };
  async_part_begin(r);
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr,
            +[](GObject*, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Ask> a(static_cast<Ask*>(data));
              GDBusConnection* bus = g_bus_get_finish(res, nullptr);
              // The callback gets the bus only for the length of this call, as the reference is
              // given back on the next line. Code that needs it later must take its own, as
              // wifi_get does.
              if (!a->reply->done) a->then(bus);
              if (bus) g_object_unref(bus);
              async_part_end(a->reply);
            },
            new Ask{r, std::move(then)});
}

void battery_get(const std::string& qid) {
  // Shared by the callbacks, which can come in either order. on_battery therefore has its own
  // place and is joined with the facts only when the answer is built.
  struct State {
    std::optional<BatteryFacts> facts;
    bool on_battery = false;
  };
  auto st = std::make_shared<State>();
  // Runs once, either when all parts are in or at the deadline, and uses what has arrived by then.
  // Without the device's facts the answer is null.
  AsyncRef r = async_reply_start(qid, [st](bool) {
    if (st->facts) st->facts->on_battery = st->on_battery;
    return battery_json(st->facts);
  });
  with_system_bus(r, [r, st](GDBusConnection* bus) {
    // With no bus no further parts begin, so the reply finishes with null as soon as the open
    // parts end.
    if (!bus) return;
    constexpr const char* kUp = "org.freedesktop.UPower";
    get_all(bus, r, kUp, "/org/freedesktop/UPower", kUp, [st](GVariant* d) {
      st->on_battery = lookup<gboolean>(d, "OnBattery", "b").value_or(FALSE);
    });
    get_all(bus, r, kUp, "/org/freedesktop/UPower/devices/DisplayDevice",
            "org.freedesktop.UPower.Device", [st](GVariant* d) {
              // Leaves the facts empty after a failed call, which is answered as null.
              if (!d) return;
              BatteryFacts f;
              // Type 2 is a battery; a desktop's display device is of type 0
              // or not present.
              f.present = lookup<gboolean>(d, "IsPresent", "b").value_or(FALSE) &&
                           lookup<guint32>(d, "Type", "u").value_or(0) == 2;
              f.percentage = lookup<double>(d, "Percentage", "d").value_or(0);
              f.state = lookup<guint32>(d, "State", "u").value_or(0);
              f.time_to_full = lookup<gint64>(d, "TimeToFull", "x").value_or(0);
              f.time_to_empty = lookup<gint64>(d, "TimeToEmpty", "x").value_or(0);
              st->facts = f;
            });
  });
  // Gives back the count async_reply_start took. The bus request is already counted at this point,
  // so this cannot finish the reply early.
  async_settle(r);
}

void wifi_get(const std::string& qid) {
  struct State {
    // Set only once a Wi-Fi device has been chosen; until then the answer is null even if the
    // radio is on.
    bool enabled = false;
    std::optional<WifiFacts> facts;
  };
  auto st = std::make_shared<State>();
  AsyncRef r = async_reply_start(qid, [st](bool) {
    return st->enabled ? wifi_json(st->facts) : std::string("null");
  });
  constexpr const char* kNm = "org.freedesktop.NetworkManager";
  // A Wi-Fi device's access point and rate.
  auto read_device = [r, st](GDBusConnection* bus, std::string dev) {
    get_all(bus, r, kNm, dev.c_str(), "org.freedesktop.NetworkManager.Device.Wireless",
            [r, st, bus](GVariant* d) {
              if (!d) return;
              WifiFacts f;
              f.bitrate = lookup<guint32>(d, "Bitrate", "u").value_or(0);
              auto ap = lookup_str(d, "ActiveAccessPoint", "o");
              // Stored before the access point is asked about. If the deadline falls between the
              // two, the answer is a device that is not connected instead of null.
              st->facts = f;
              // NetworkManager gives the path "/" for no object, which here means no access point.
              if (!ap || *ap == "/") return;
              get_all(bus, r, kNm, ap->c_str(), "org.freedesktop.NetworkManager.AccessPoint",
                      [st](GVariant* a) {
                        if (!a || !st->facts) return;
                        st->facts->connected = true;
                        st->facts->ssid = lookup_str(a, "Ssid", "ay");
                        st->facts->bssid = lookup_str(a, "HwAddress", "s");
                        st->facts->strength = lookup<guint8>(a, "Strength", "y").value_or(0);
                      });
            });
  };
  with_system_bus(r, [r, st, read_device](GDBusConnection* bus) {
    if (!bus) return;
    g_object_ref(bus);  // kept by the calls below until the reply is done
    // Takes over the reference just added and drops it when the last callback holding keep is
    // gone.
    auto keep = std::shared_ptr<GDBusConnection>(bus, g_object_unref);
    get_all(bus, r, kNm, "/org/freedesktop/NetworkManager", kNm,
            [r, st, keep, read_device](GVariant* d) {
              GDBusConnection* bus = keep.get();
              // A failed call or a switched-off radio ends the chain here, with enabled still
              // false and null as the answer.
              if (!d || !lookup<gboolean>(d, "WirelessEnabled", "b").value_or(FALSE)) return;
              auto primary = lookup_str(d, "PrimaryConnection", "o");
              std::vector<std::string> devices;
              if (GVariant* v = g_variant_lookup_value(d, "Devices", G_VARIANT_TYPE("ao"))) {
                gsize n = 0;
                const gchar** paths = g_variant_get_objv(v, &n);
                // Only the array is allocated by g_variant_get_objv; the strings belong to v. They
                // are copied before v is released.
                for (gsize i = 0; i < n; ++i) devices.emplace_back(paths[i]);
                g_free(paths);
                g_variant_unref(v);
              }
              // The Wi-Fi devices, the primary connection's first.
              auto pick = std::make_shared<std::vector<std::pair<std::string, bool>>>();
              auto primary_devs = std::make_shared<std::vector<std::string>>();
              // Runs when the device types and the primary connection's devices are all known. It
              // prefers a Wi-Fi device that carries the primary connection, then takes the first
              // Wi-Fi device, and without one leaves the answer null.
              auto choose = [st, bus, read_device, pick, primary_devs, keep]() {
                std::string chosen;
                for (const auto& [dev, wifi] : *pick)
                  if (wifi && std::find(primary_devs->begin(), primary_devs->end(), dev) !=
                                  primary_devs->end()) {
                    chosen = dev;
                    break;
                  }
                if (chosen.empty())
                  for (const auto& [dev, wifi] : *pick)
                    if (wifi) {
                      chosen = dev;
                      break;
                    }
                if (chosen.empty()) return;
                st->enabled = true;
                read_device(bus, chosen);
              };
              // Every device's type, then the choice once all have come.
              auto left = std::make_shared<int>(static_cast<int>(devices.size()) + 1);
              auto one_done = [left, choose]() {
                if (--*left == 0) choose();
              };
              for (const std::string& dev : devices) {
                pick->emplace_back(dev, false);
                // The replies come in any order, so each remembers its slot by index; a pointer
                // would not survive the vector growing.
                const size_t at = pick->size() - 1;
                get_all(bus, r, kNm, dev.c_str(), "org.freedesktop.NetworkManager.Device",
                        [pick, at, one_done](GVariant* dd) {
                          (*pick)[at].second =
                              lookup<guint32>(dd, "DeviceType", "u").value_or(0) == 2;
                          // Called even when the device's properties could not be read, in which
                          // case it counts as not Wi-Fi. Skipping the call would leave the count
                          // above zero and the choice would not be made.
                          one_done();
                        });
              }
              if (primary && *primary != "/") {
                get_all(bus, r, kNm, primary->c_str(),
                        "org.freedesktop.NetworkManager.Connection.Active",
                        [primary_devs, one_done](GVariant* a) {
                          if (GVariant* v =
                                  a ? g_variant_lookup_value(a, "Devices", G_VARIANT_TYPE("ao"))
                                    : nullptr) {
                            gsize n = 0;
                            const gchar** paths = g_variant_get_objv(v, &n);
                            for (gsize i = 0; i < n; ++i) primary_devs->emplace_back(paths[i]);
                            g_free(paths);
                            g_variant_unref(v);
                          }
                          one_done();
                        });
              } else {
                // There is no primary connection to ask about, so its share of the count is given
                // back directly.
                one_done();
              }
            });
  });
  async_settle(r);
}

gboolean on_deadline(gpointer data) {
  auto* ref = static_cast<AsyncRef*>(data);
  // The copy keeps the reply alive through this function. The reference behind data belongs to the
  // timer and is deleted when the source is removed.
  AsyncRef r = *ref;
  // Cleared first because returning G_SOURCE_REMOVE ends the source; a later g_source_remove with
  // this id would be for a source that is gone.
  r->timer = 0;
  if (!r->done) {
    // Parts that come in later see this and do nothing more, so the query is answered once and the
    // command queue released once.
    r->done = true;
    sock_write_line("GOT " + r->qid + " " + r->build(true));
    release_commands();
  }
  return G_SOURCE_REMOVE;
}

void finish(const AsyncRef& r) {
  if (r->done) return;
  r->done = true;
  if (r->timer) {
    // Removing the source also runs its destroy function, which frees the timer's reference to the
    // reply.
    g_source_remove(r->timer);
    r->timer = 0;
  }
  // Written before the queue is released, so commands that were held cannot put their output ahead
  // of this answer.
  sock_write_line("GOT " + r->qid + " " + r->build(false));
  release_commands();
}

}  // namespace

// Starts a reply that later parts fill in. The caller begins its parts and then calls async_settle
// exactly once; without that the count cannot reach zero and only the deadline would answer. The
// function given as build gets true when the deadline calls it, false otherwise.
AsyncRef async_reply_start(const std::string& qid, std::function<std::string(bool)> build) {
  auto r = std::make_shared<AsyncReply>();
  r->qid = qid;
  r->build = std::move(build);
  r->outstanding = 1;  // until async_settle: parts may finish while others start
  // Undone by one release_commands, in either finish or on_deadline; the done flag keeps it from
  // happening in both.
  hold_commands();
  r->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kReplyDeadlineMs, on_deadline, new AsyncRef(r),
                                [](gpointer p) { delete static_cast<AsyncRef*>(p); });
  return r;
}

// Call this only while the count is above zero, that is before async_settle or from within a
// running part. After zero the answer has been sent.
void async_part_begin(const AsyncRef& r) { ++r->outstanding; }

void async_part_end(const AsyncRef& r) {
  if (--r->outstanding == 0) finish(r);
}

// If no part is open any more, this sends the answer at once, within the call.
void async_settle(const AsyncRef& r) { async_part_end(r); }

std::optional<AppFacts> frontmost_app() {
  Display* dpy = xdisplay();
  if (!dpy) return std::nullopt;
  auto active = prop_longs(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // The window manager writes 0 here when no window has the focus.
  if (active.empty() || active[0] == 0) return std::nullopt;
  auto pid = window_pid(dpy, active[0]);
  // A window that does not tell its process id gives no app, even if its class could name one.
  if (!pid) return std::nullopt;
  AppName n = app_name_for(dpy, active[0]);
  return AppFacts{n.name, n.id, *pid};
}

AppFacts this_app() {
  AppFacts a;
  if (const char* n = g_get_application_name()) a.name = n;
  // A variable that is set but empty counts as unset, so the id stays missing.
  if (const char* id = g_getenv("KIVOJS_APP_ID"); id && *id) a.bundle_id = id;
  a.pid = ::getpid();
  return a;
}

void do_get(webview_t, std::unique_ptr<Req> req) {
  auto& r = static_cast<GetReq&>(*req);
  const GetTarget t = classify_get_key(r.key);
  // Stands as the answer for unknown keys and for menu keys the menus do not answer, so these
  // queries still get their line.
  std::string json = "null";
  switch (t.key) {
    case GetKey::Windows: json = windows_json(); break;
    case GetKey::Win: json = win_state_json(t.win); break;
    // The cases that return instead of breaking send their own line later; going on to the write
    // below would answer the same id twice.
    case GetKey::Battery: return battery_get(r.qid);
    case GetKey::Locale: json = locale_json(current_locale()); break;
    case GetKey::Wifi: return wifi_get(r.qid);
    case GetKey::SelectedText: return selected_text_get(r.qid);
    case GetKey::OtherWindows: json = other_windows_state_json(); break;
    case GetKey::Clipboard: return clipboard_get(r.qid, false);
    case GetKey::ClipboardCount: return clipboard_get(r.qid, true);
    case GetKey::Mouse: json = mouse_state_json(t.win); break;
    case GetKey::Screens: json = screens_state_json(); break;
    case GetKey::Idle: json = idle_state_json(); break;
    case GetKey::Frontmost: json = frontmost_json(frontmost_app()); break;
    case GetKey::TrafficPos: json = traffic_pos_state_json(); break;
    case GetKey::Activation: json = activation_json(); break;
    case GetKey::Menu:
      // Gets the full key, because the classified target no longer tells which menu item or debug
      // value was asked for.
      if (auto m = menu_query_json(r.key)) json = *m;
      break;
    case GetKey::Icon: json = dock_icon_json(); break;
    case GetKey::AudioFilters: json = audiofilters_json(); break;
    case GetKey::Unknown: break;
  }
  sock_write_line("GOT " + r.qid + " " + json);
}

}  // namespace kivo
