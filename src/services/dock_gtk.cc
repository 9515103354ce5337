// The taskbar tile on Linux: a Unity launcher entry on the session bus
// (the count, the progress and the urgent flag that docks and panels
// read), and the windows' icon, drawn with the progress bar over it.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "core/settings.h"
#include "services/dock.h"
#include "services/dock_gtk.h"
#include "services/login.h"
#include "windows/windows.h"

namespace kivo {

// Owned references; null for none.
GdkPixbuf* g_dock_icon = nullptr;
// The image KIVOJS_ICON named at start. It holds a reference of its own, so replacing g_dock_icon
// never frees it and an empty APPICON can go back to it.
GdkPixbuf* g_dock_icon_default = nullptr;
// Read by both the drawn tile and the launcher entry, so a change has to reach both, as
// do_progress does.
double g_dock_progress = -1;

namespace {

// Stands in while g_dock_icon is null; loaded in bundle mode only, and kept from then on.
GdkPixbuf* g_bundle_icon = nullptr;
BadgeCount g_badge;
bool g_urgent = false;

// --- the launcher entry --------------------------------------------------------

constexpr char kEntryIface[] = "com.canonical.Unity.LauncherEntry";
// The argument types here have to match the "(s@a{sv})" values built for the Query reply and the
// Update signal.
constexpr char kEntryXml[] =
    "<node><interface name='com.canonical.Unity.LauncherEntry'>"
    "<method name='Query'><arg type='s' direction='out'/><arg type='a{sv}' direction='out'/>"
    "</method><signal name='Update'><arg type='s'/><arg type='a{sv}'/></signal>"
    "</interface></node>";

// Null until the entry's object is registered; entry_update takes that as the sign to wait.
GDBusConnection* g_entry_bus = nullptr;
std::string g_entry_path;
std::string g_app_uri;
// Something was set before the bus was there: it is announced on arrival.
bool g_entry_dirty = false;

// Gives the whole state each time, not just what changed, so one Update after several early
// requests is enough. The result is a floating reference, which the "@a{sv}" in the callers'
// g_variant_new takes over.
GVariant* entry_props() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "count", g_variant_new_int64(g_badge.count));
  g_variant_builder_add(&b, "{sv}", "count-visible", g_variant_new_boolean(g_badge.visible));
  const EntryProgress p = entry_progress(g_dock_progress);
  g_variant_builder_add(&b, "{sv}", "progress", g_variant_new_double(p.value));
  g_variant_builder_add(&b, "{sv}", "progress-visible", g_variant_new_boolean(p.visible));
  g_variant_builder_add(&b, "{sv}", "urgent", g_variant_new_boolean(g_urgent));
  return g_variant_builder_end(&b);
}

void entry_update() {
  if (!g_entry_bus) {
    g_entry_dirty = true;
    return;
  }
  // The null destination makes this a broadcast to whoever listens on the bus.
  g_dbus_connection_emit_signal(g_entry_bus, nullptr, g_entry_path.c_str(), kEntryIface, "Update",
                                g_variant_new("(s@a{sv})", g_app_uri.c_str(), entry_props()),
                                nullptr);
}

// An invocation must be answered exactly once, and answering gives up its reference; hence the
// return after the Query reply.
void on_entry_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                   GVariant*, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "Query") == 0) {
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(s@a{sv})", g_app_uri.c_str(), entry_props()));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "no such method");
}

void on_entry_bus(GObject*, GAsyncResult* res, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(res, nullptr);
  if (!bus) return;  // no session bus: the windows' icon is all there is
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kEntryXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_entry_call, nullptr, nullptr, {}};
  // The object is registered before g_entry_bus is set, so no Update goes out from a path that
  // could not answer Query. An id of 0 means failure: the connection is released and later updates
  // only set the dirty flag.
  const guint id = g_dbus_connection_register_object(bus, g_entry_path.c_str(), node->interfaces[0],
                                                     &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  if (!id) {
    g_object_unref(bus);
    return;
  }
  g_entry_bus = bus;
  if (g_entry_dirty) entry_update();
}

// Sets the uri and the path before asking for the bus, since on_entry_bus and the calls it leads
// to read them. Outside a bundle the id comes from KIVOJS_APP_ID; when the id is empty, the app's
// name is used.
void entry_start() {
  const char* id = g_getenv("KIVOJS_APP_ID");
  std::string app_id = g_bundle_mode ? g_bundle_id : (id ? id : "");
  g_app_uri = launcher_app_uri(desktop_id(app_id, g_app_name));
  // One object per process, named after the uri as other entries are.
  g_entry_path = "/com/canonical/unity/launcherentry/" +
                 std::to_string(g_str_hash(g_app_uri.c_str())) + "_" + std::to_string(::getpid());
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_entry_bus, nullptr);
}

// --- the windows' icon ---------------------------------------------------------------

GdkPixbuf* load_icon(const std::string& path) {
  // The caller owns the returned pixbuf. An empty path, an unknown format or a failed load gives
  // null. An image of 1024 x 512 comes back as 256 x 128.
  if (path.empty()) return nullptr;
  int w = 0, h = 0;
  if (!gdk_pixbuf_get_file_info(path.c_str(), &w, &h)) return nullptr;
  // Only larger images are scaled down, keeping their shape.
  if (w > kTileMaxPx || h > kTileMaxPx)
    return gdk_pixbuf_new_from_file_at_scale(path.c_str(), kTileMaxPx, kTileMaxPx, TRUE, nullptr);
  return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
}

// Only lays the path; the caller fills or strokes it. Angles run clockwise because y points down,
// and cairo_arc joins each corner to the one before with a straight line. The new sub path keeps a
// line from being drawn from an earlier point.
void rounded(cairo_t* cr, const TileRect& r) {
  const double rad = r.radius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.w - rad, r.y + rad, rad, -G_PI / 2, 0);
  cairo_arc(cr, r.x + r.w - rad, r.y + r.h - rad, rad, 0, G_PI / 2);
  cairo_arc(cr, r.x + rad, r.y + r.h - rad, rad, G_PI / 2, G_PI);
  cairo_arc(cr, r.x + rad, r.y + rad, rad, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// Returns a new pixbuf that the caller must release. Without a base, the bar is drawn on a
// transparent square of kTileMaxPx.
GdkPixbuf* draw_tile(GdkPixbuf* base, double progress) {
  int size = kTileMaxPx;
  if (base) {
    size = std::max(gdk_pixbuf_get_width(base), gdk_pixbuf_get_height(base));
    size = std::clamp(size, 16, kTileMaxPx);
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  if (base) {
    // The scale is for the icon alone; it is undone before the bar, whose rectangles are already
    // in tile pixels.
    cairo_save(cr);
    cairo_scale(cr, double(size) / gdk_pixbuf_get_width(base),
                double(size) / gdk_pixbuf_get_height(base));
    gdk_cairo_set_source_pixbuf(cr, base, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  const TileBar bar = tile_bar(size, size, progress);
  if (bar.shown) {
    rounded(cr, bar.track);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    // Keeps the path so that the white outline can follow the same shape; the stroke then clears
    // it for the fill.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    if (bar.filled) {
      rounded(cr, bar.fill);
      cairo_set_source_rgb(cr, 0, 122 / 255.0, 1);  // the system blue
      cairo_fill(cr);
    }
  }
  cairo_destroy(cr);
  GdkPixbuf* out = gdk_pixbuf_get_from_surface(s, 0, 0, size, size);
  cairo_surface_destroy(s);
  return out;
}

// Every window's icon, and the default of windows still to come.
void set_icon_everywhere(GdkPixbuf* icon) {
  // GTK takes its own references to the icon, so only the list's links are freed here. A null icon
  // clears the default and each window's own icon.
  GList* list = icon ? g_list_append(nullptr, icon) : nullptr;
  gtk_window_set_default_icon_list(list);
  g_list_free(list);
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWindow* win = GTK_WINDOW(t->data);
    if (gtk_window_get_window_type(win) == GTK_WINDOW_TOPLEVEL) gtk_window_set_icon(win, icon);
  }
  g_list_free(tops);
}

// --- attention ---------------------------------------------------------------------

GtkWindow* g_attention_window = nullptr;  // weak
// 0 when no timer runs. A critical request leaves it 0, so only focus or a change of window ends
// that one.
guint g_attention_timer = 0;

bool app_focused() {
  bool active = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (gtk_window_is_active(GTK_WINDOW(t->data))) active = true;
  g_list_free(tops);
  return active;
}

// Can be called with nothing pending. It stops the timer, then takes back the window's hint, then
// announces the change if the urgent flag was up.
void attention_end() {
  if (g_attention_timer) g_source_remove(g_attention_timer);
  g_attention_timer = 0;
  if (g_attention_window) {
    gtk_window_set_urgency_hint(g_attention_window, FALSE);
    // The weak pointer has to go while the variable still names the window; left in place, it
    // would later write null over whichever window is held by then.
    g_object_remove_weak_pointer(G_OBJECT(g_attention_window),
                                 reinterpret_cast<gpointer*>(&g_attention_window));
    g_attention_window = nullptr;
  }
  if (g_urgent) {
    g_urgent = false;
    entry_update();
  }
}

// The signal comes when a window loses focus as well, so the state is checked.
void on_active_changed(GObject* obj, GParamSpec*, gpointer) {
  if (gtk_window_is_active(GTK_WINDOW(obj))) attention_end();
}

GtkWindow* first_visible_window() {
  if (GtkWindow* main = g_w ? window_for_id(g_w, "main") : nullptr)
    if (gtk_widget_get_visible(GTK_WIDGET(main))) return main;
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !found; t = t->next) {
    GtkWindow* win = GTK_WINDOW(t->data);
    // Popups, hidden windows and windows without an id are passed over. The result may be null,
    // and do_attention then raises the launcher's flag alone.
    if (gtk_window_get_window_type(win) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_visible(GTK_WIDGET(win)) && !winid_for_window(win).empty())
      found = win;
  }
  g_list_free(tops);
  return found;
}

}  // namespace

namespace {

// With no icon of the app's own and no bar, the bundle's icon is set undrawn, or null to clear it.
// Otherwise a tile is drawn, and the reference held here is dropped once the windows have theirs.
void tile_redraw() {
  if (!g_dock_icon && g_dock_progress < 0) {
    set_icon_everywhere(g_bundle_icon);
    return;
  }
  GdkPixbuf* tile = draw_tile(g_dock_icon ? g_dock_icon : g_bundle_icon, g_dock_progress);
  set_icon_everywhere(tile);
  if (tile) g_object_unref(tile);
}

guint g_redraw_idle = 0;

}  // namespace

void dock_tile_refresh() {
  // Each redraw puts a new icon of up to 256 KiB on every window: a backend
  // that moves the bar many times a second gets one redraw per turn of the
  // loop, of the latest state.
  if (g_redraw_idle) return;
  g_redraw_idle = g_idle_add([](gpointer) -> gboolean {
    // Cleared first, so a refresh asked for during the redraw queues another.
    g_redraw_idle = 0;
    tile_redraw();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void dock_start() {
  if (GdkPixbuf* dev = load_icon(g_getenv("KIVOJS_ICON") ? g_getenv("KIVOJS_ICON") : "")) {
    g_dock_icon_default = dev;
    // A second reference: one for the current icon, one for the default.
    g_dock_icon = GDK_PIXBUF(g_object_ref(dev));
  }
  if (g_bundle_mode) {
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the length it returns.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      const std::string app_dir =
          bundle_path_for_executable(std::string(exe, size_t(n))) + "/Contents/Resources/app";
      gchar* json = nullptr;
      gsize len = 0;
      if (g_file_get_contents((app_dir + "/app.json").c_str(), &json, &len, nullptr)) {
        g_bundle_icon = load_icon(bundle_icon_path(app_dir, std::string_view(json, len)));
        g_free(json);
      }
    }
  }
  if (g_dock_icon || g_bundle_icon) tile_redraw();
  entry_start();
}

std::string dock_icon_json() {
  DockIconFacts f;
  f.set = g_dock_icon != nullptr;
  if (g_dock_icon) {
    f.width = gdk_pixbuf_get_width(g_dock_icon);
    f.height = gdk_pixbuf_get_height(g_dock_icon);
  }
  f.has_dev_default = g_dock_icon_default != nullptr;
  const char* env = g_getenv("KIVOJS_ICON");
  f.env = env ? env : "";
  return dock_icon_json(f);
}

// The badge is stored before the update, so it also reaches a bus that arrives later or a Query.
void do_badge(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<BadgeReq*>(req.get());
  g_badge = badge_count(r->text);
  entry_update();
}

void do_progress(webview_t, std::unique_ptr<Req> req) {
  g_dock_progress = static_cast<ProgressReq*>(req.get())->value;
  dock_tile_refresh();
  entry_update();
}

void do_appicon(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<AppIconReq*>(req.get());
  if (r->path.empty()) {
    if (g_dock_icon) g_object_unref(g_dock_icon);
    g_dock_icon = g_dock_icon_default ? GDK_PIXBUF(g_object_ref(g_dock_icon_default)) : nullptr;
    dock_tile_refresh();
    return;
  }
  // Loaded before the old icon is released, so a file that cannot be read leaves the current icon
  // as it is.
  GdkPixbuf* icon = load_icon(r->path);
  if (!icon) return;
  if (g_dock_icon) g_object_unref(g_dock_icon);
  g_dock_icon = icon;
  dock_tile_refresh();
}

void do_attention(webview_t, std::unique_ptr<Req> req) {
  const bool critical = static_cast<AttentionReq*>(req.get())->n != 0;
  // As elsewhere, an app the person is using is not flagged.
  if (app_focused()) return;
  GtkWindow* win = first_visible_window();
  // If another window is now the one to flag, the old request is ended in full. That lowers
  // g_urgent too, so it is raised and announced again below.
  if (g_attention_window && g_attention_window != win) attention_end();
  if (win && !g_attention_window) {
    g_attention_window = win;
    // Sets g_attention_window to null if the window is destroyed first, so attention_end does not
    // touch a dead one.
    g_object_add_weak_pointer(G_OBJECT(win), reinterpret_cast<gpointer*>(&g_attention_window));
  }
  // Whichever of the app's windows the person goes to ends the request.
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GObject* top = G_OBJECT(t->data);
    if (gtk_window_get_window_type(GTK_WINDOW(top)) != GTK_WINDOW_TOPLEVEL ||
        g_object_get_data(top, "kivo-attention-watch"))
      continue;
    // The mark keeps a second request from connecting the handler to the same window again.
    g_object_set_data(top, "kivo-attention-watch", GINT_TO_POINTER(1));
    g_signal_connect(top, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
  }
  g_list_free(tops);
  if (win) gtk_window_set_urgency_hint(win, TRUE);
  // The latest request decides how long the flag lasts. A second informational one 2000 ms after
  // the first ends at 5000 ms, not 3000; a critical one cancels the timer.
  if (g_attention_timer) g_source_remove(g_attention_timer);
  g_attention_timer = 0;
  if (!critical)
    g_attention_timer = g_timeout_add(kInformationalAttentionMs, [](gpointer) -> gboolean {
      // The source is removed by the return value, so the id is cleared before attention_end could
      // remove it as well.
      g_attention_timer = 0;
      attention_end();
      return G_SOURCE_REMOVE;
    }, nullptr);
  if (!g_urgent) {
    g_urgent = true;
    entry_update();
  }
}

}  // namespace kivo
