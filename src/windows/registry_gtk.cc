/*
 * Finds windows and web views by id, and ids by window or view. Secondary windows live in
 * `g_windows`; the main window comes from the webview handle and keeps its chrome state in two
 * variables here, so the slot functions can serve both kinds. Lookups by id give null for an id
 * that is not registered. Monitor geometry is also read here, for placing windows and limiting
 * their size.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webview/webview.h"
#include "windows/window_cmds.h"
#include "windows/windows.h"

namespace kivo {

// A map keeps an entry's address stable while others come and go, which `do_winopen` and the slot
// pointers rely on; a slot pointer is dead once its own entry is erased.
std::map<std::string, KivoWindow> g_windows;

namespace {

// The first window's vibrancy backing and transparency flag.
std::optional<int> g_effect_view;
bool g_chrome_transparent = false;

GtkWindow* main_window() {
  return static_cast<GtkWindow*>(
      webview_get_native_handle(g_w, WEBVIEW_NATIVE_HANDLE_KIND_UI_WINDOW));
}

const KivoWindow* entry(std::string_view id) {
  auto it = g_windows.find(std::string(id));
  return it == g_windows.end() ? nullptr : &it->second;
}

}  // namespace

// Looks through an overlay if the window has one, and gives null when no box is found, so callers
// have to test the result.
GtkWidget* content_box_of(GtkWindow* window) {
  GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (child && GTK_IS_OVERLAY(child)) child = gtk_bin_get_child(GTK_BIN(child));
  return child && GTK_IS_BOX(child) ? child : nullptr;
}

GtkWindow* window_for_id(webview_t w, std::string_view id) {
  if (is_main_id(id))
    return static_cast<GtkWindow*>(
        webview_get_native_handle(w, WEBVIEW_NATIVE_HANDLE_KIND_UI_WINDOW));
  const KivoWindow* e = entry(id);
  return e ? e->window : nullptr;
}

WebKitWebView* webview_for_id(webview_t w, std::string_view id) {
  if (is_main_id(id))
    return static_cast<WebKitWebView*>(
        webview_get_native_handle(w, WEBVIEW_NATIVE_HANDLE_KIND_BROWSER_CONTROLLER));
  const KivoWindow* e = entry(id);
  return e ? e->webview : nullptr;
}

// `fn` must not destroy a registered window, because `on_destroy` would erase the entry this loop
// stands on.
void for_each_registered_webview(const std::function<void(WebKitWebView*)>& fn) {
  for (auto& [id, e] : g_windows)
    if (e.webview) fn(e.webview);
}

std::string winid_for_nswindow(GtkWindow* window) {
  if (!window) return "";
  for (const auto& [id, e] : g_windows)
    if (e.window == window) return id;
  return g_w && window == main_window() ? "main" : "";
}

std::string winid_for_window(GtkWindow* window) {
  if (!window) return "";
  if (g_w && window == main_window()) return "main";
  for (const auto& [id, e] : g_windows)
    if (e.window == window) return id;
  return "";
}

// A view that is not registered counts as the main one, whereas the window lookups above answer ""
// for a stranger.
std::string kivo_winid_for_webview(WebKitWebView* view) {
  for (const auto& [id, e] : g_windows)
    if (e.webview == view) return id;
  return "main";
}

std::optional<int>* effect_slot_for(std::string_view id) {
  if (is_main_id(id)) return &g_effect_view;
  auto it = g_windows.find(std::string(id));
  return it == g_windows.end() ? nullptr : &it->second.effect_view;
}

bool* transparent_slot_for(std::string_view id) {
  if (is_main_id(id)) return &g_chrome_transparent;
  auto it = g_windows.find(std::string(id));
  return it == g_windows.end() ? nullptr : &it->second.transparent;
}

void screen_point_for_wire(int x, int y, int& sx, int& sy) {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // GDK may name no primary monitor; the first one then stands in, and without that the origin
  // stays at 0,0.
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (m) gdk_monitor_get_geometry(m, &area);
  sx = clamp_coordinate(area.x, x);
  sy = clamp_coordinate(area.y, y);
}

SizeBounds window_size_bounds() {
  std::vector<MonitorSize> monitors;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    monitors.push_back({g.width, g.height});
  }
  return size_bounds_for(monitors);
}

}  // namespace kivo
