// "WINOP" on GTK: showing, hiding, placing, sizing, levels and zoom.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "core/numbers.h"
#include "core/settings.h"
#include "windows/window_cmds.h"
#include "windows/windows.h"
#include "windows/winop.h"

namespace kivo {

// The Rescue operation writes this switch. The explicit OnScreen operation does not look at it and
// moves a lost window either way.
bool g_rescue_on = true;

namespace {

// Windows hidden by "hide" of the whole app, shown again by "show".
std::vector<GtkWindow*> g_app_hidden;

// Normal has to stay first: a window without "kivo-level" data gives a null pointer, which
// level_of reads as 0.
enum class Level { Normal, Floating, Overlay, Desktop };

Level level_of(GtkWindow* w) {
  return static_cast<Level>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "kivo-level")));
}

bool clicks_pass_through(GtkWindow* w) {
  return g_object_get_data(G_OBJECT(w), "kivo-clickthrough") != nullptr;
}

// Floating accessories (click-through, desktop or overlay level) stay out
// of the taskbar, the pager and window cycling.

void set_level(GtkWindow* w, Level l) {
  g_object_set_data(G_OBJECT(w), "kivo-level", GINT_TO_POINTER(static_cast<int>(l)));
  // Both hints are written on each call, so a change from Desktop to Floating also clears
  // keep-below. Floating and Overlay stack alike here; what sets them apart is the stored level,
  // which apply_expose_policy reads.
  gtk_window_set_keep_below(w, l == Level::Desktop);
  gtk_window_set_keep_above(w, l == Level::Floating || l == Level::Overlay);
}

void set_click_through(GtkWindow* w, bool on) {
  g_object_set_data(G_OBJECT(w), "kivo-clickthrough", on ? GINT_TO_POINTER(1) : nullptr);
  // The input shape belongs to the GdkWindow, which exists only once the widget is realized.
  // Without this a window that has not been shown yet would have none to shape.
  gtk_widget_realize(GTK_WIDGET(w));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!on) {
    // A null region removes the shape, so the whole window takes input again. The empty region
    // below is the opposite: a shape without any area, through which every click falls.
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    return;
  }
  cairo_region_t* empty = cairo_region_create();
  gdk_window_input_shape_combine_region(gw, empty, 0, 0);
  cairo_region_destroy(empty);
}

void set_fullscreen(GtkWindow* w, bool on) {
  if (on)
    gtk_window_fullscreen(w);
  else
    gtk_window_unfullscreen(w);
  // Remembered so a toggle that the window manager has not answered yet
  // still goes the right way.
  remember_fullscreen(w, on);
}

bool wants_fullscreen(GtkWindow* w) {
  // Either sign is enough. Just after fullscreen was asked for, the state bit may still be clear,
  // but the remembered mark makes a second toggle leave fullscreen instead of asking for it again.
  return is_fullscreen(w) || g_object_get_data(G_OBJECT(w), "kivo-fullscreen") != nullptr;
}

std::vector<GtkWindow*> app_windows() {
  std::vector<GtkWindow*> all;
  if (GtkWindow* main = window_for_id(g_w, "main")) all.push_back(main);
  for (auto& [id, e] : g_windows) all.push_back(e.window);
  return all;
}

void hide_app() {
  for (GtkWindow* w : app_windows()) {
    // A window that is already hidden is not recorded, so unhide_app does not reveal one that was
    // hidden on its own, and a second hide_app adds no duplicates.
    if (!gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    g_app_hidden.push_back(w);
    gtk_widget_hide(GTK_WIDGET(w));
  }
}

void unhide_app() {
  // A recorded window may have been destroyed since, so its pointer is only compared with the live
  // ones and is not used unless it matches.
  const std::vector<GtkWindow*> live = app_windows();
  for (GtkWindow* w : g_app_hidden)
    for (GtkWindow* l : live)
      if (l == w) gtk_widget_show(GTK_WIDGET(w));
  g_app_hidden.clear();
}

void set_presence(bool in_taskbar) {
  // The flag has to change before the loop, because apply_expose_policy reads it for each window.
  g_accessory = !in_taskbar;
  for (GtkWindow* w : app_windows()) apply_expose_policy(w);
}

// A realized window gives its outer frame, title bar and borders included. Before that only GTK's
// own idea of position and size is available.
Rect frame_of(GtkWindow* w) {
  Rect r;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw) {
    GdkRectangle f;
    gdk_window_get_frame_extents(gw, &f);
    r = {f.x, f.y, f.width, f.height};
  } else {
    gtk_window_get_position(w, &r.x, &r.y);
    gtk_window_get_size(w, &r.w, &r.h);
  }
  return r;
}

std::vector<Rect> visible_screen_areas() {
  std::vector<Rect> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle a;
    // The work area leaves out panels and docks, so a window counts as reachable only by what lies
    // outside them.
    gdk_monitor_get_workarea(gdk_display_get_monitor(d, i), &a);
    out.push_back({a.x, a.y, a.width, a.height});
  }
  return out;
}

void center_on_screen(GtkWindow* w) {
  const Rect f = frame_of(w);
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // An unrealized window has no monitor of its own and uses the primary one. GDK may report no
  // primary monitor, hence the fallback to the first, and with no monitor at all the window stays
  // put.
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return;
  GdkRectangle a;
  gdk_monitor_get_workarea(m, &a);
  // The offset is taken within the work area: an 800 by 600 frame on a 1920 by 1040 area at 0, 0
  // goes to 560, 220.
  gtk_window_move(w, a.x + (a.width - f.w) / 2, a.y + (a.height - f.h) / 2);
}

void set_min_hints(GtkWindow* w, int width, int height) {
  GdkGeometry g{};
  g.min_width = width;
  g.min_height = height;
  gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
}

void set_min_size(GtkWindow* w, int width, int height) {
  // A minimum no window may reach would only be grown towards.
  const SizeBounds b = window_size_bounds();
  width = clamp_extent(width, 0, b.max_w);
  height = clamp_extent(height, 0, b.max_h);
  // The requested minimum is stored apart from the hints because do_resizewin raises the hints to
  // its own floor and needs the original numbers to work from.
  g_object_set_data(G_OBJECT(w), "kivo-min-w", GINT_TO_POINTER(width));
  g_object_set_data(G_OBJECT(w), "kivo-min-h", GINT_TO_POINTER(height));
  set_min_hints(w, width, height);
  // The page's size, not the window's: a menu bar sits above the page.
  int cw, ch;
  page_size_of(w, cw, ch);
  // Only a side that is too short grows: a 500 by 200 page with a minimum of 400 by 300 becomes
  // 500 by 300.
  if (cw < width || ch < height)
    resize_content_keep_top_left(w, cw < width ? width : cw, ch < height ? height : ch);
}

// The left-button press that is down in a window's page right now, if any:
// a page asks for a drag or resize from inside its own mouse-down handler,
// and the window manager needs that press to follow the pointer from it.
struct Press {
  double x_root, y_root;
  guint32 time;
};

// The window's data owns the press, so the returned pointer dies as soon as "kivo-press" is
// replaced or cleared. Null means that no left press is recorded.
Press* press_of(GtkWindow* w) {
  return static_cast<Press*>(g_object_get_data(G_OBJECT(w), "kivo-press"));
}

// The press is stored on the toplevel, where the drag and resize commands look for it, and a new
// press frees the one before. Returning FALSE lets the event go on to the page.
gboolean on_press(GtkWidget* view, GdkEventButton* ev, gpointer) {
  if (ev->button != 1) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(view);
  if (GTK_IS_WINDOW(top))
    g_object_set_data_full(G_OBJECT(top), "kivo-press",
                           new Press{ev->x_root, ev->y_root, ev->time},
                           [](gpointer p) { delete static_cast<Press*>(p); });
  return FALSE;
}

gboolean on_release(GtkWidget* view, GdkEventButton* ev, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  // Setting null runs the destroy function given in on_press, which frees the record.
  if (ev->button == 1 && GTK_IS_WINDOW(top)) g_object_set_data(G_OBJECT(top), "kivo-press", nullptr);
  return FALSE;
}

}  // namespace

bool is_fullscreen(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
}

void remember_fullscreen(GtkWindow* w, bool on) {
  g_object_set_data(G_OBJECT(w), "kivo-fullscreen", on ? GINT_TO_POINTER(1) : nullptr);
}

// Both hints are worked out afresh from the stored level, the click-through mark and g_accessory,
// so a caller must update those first. g_accessory affects only the main window; the others are
// hidden from the taskbar by their own level or mark alone.
void apply_expose_policy(GtkWindow* w) {
  const Level l = level_of(w);
  const bool accessory = clicks_pass_through(w) || l == Level::Desktop || l == Level::Overlay;
  const bool hidden = accessory || (g_accessory && winid_for_window(w) == "main");
  gtk_window_set_skip_taskbar_hint(w, hidden);
  gtk_window_set_skip_pager_hint(w, hidden);
}

void track_presses(WebKitWebView* view) {
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), nullptr);
}

void do_dragwin(webview_t w, std::unique_ptr<Req> req) {
  GtkWindow* win = window_for_id(w, static_cast<DragReq&>(*req).win);
  if (!win) return;
  if (Press* p = press_of(win)) {
    // The drag must begin before the data is cleared, since clearing frees what p points to.
    // Afterwards another drag needs a new press.
    gtk_window_begin_move_drag(win, 1, static_cast<int>(p->x_root), static_cast<int>(p->y_root),
                               p->time);
    g_object_set_data(G_OBJECT(win), "kivo-press", nullptr);  // the drag has it now
  }
}

void do_resizewin(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<ResizeReq&>(*req);
  GtkWindow* win = window_for_id(w, r.win);
  if (!win || !gtk_window_get_resizable(win)) return;
  Press* p = press_of(win);
  if (!p) return;
  const bool n = r.edge.find('n') != std::string::npos, s = r.edge.find('s') != std::string::npos;
  const bool west = r.edge.find('w') != std::string::npos, e = r.edge.find('e') != std::string::npos;
  // Corners are tested before sides, because "se" also contains "s". Of two opposite letters the
  // earlier test wins, so "ns" means north, and text with none of the letters starts nothing.
  GdkWindowEdge edge;
  if (n && west) edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (n && e) edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (s && west) edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (s && e) edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (n) edge = GDK_WINDOW_EDGE_NORTH;
  else if (s) edge = GDK_WINDOW_EDGE_SOUTH;
  else if (west) edge = GDK_WINDOW_EDGE_WEST;
  else if (e) edge = GDK_WINDOW_EDGE_EAST;
  else return;
  // An edge drag never makes the window smaller than 120 by 80, nor than
  // the minimum the backend set.
  const int min_w = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(win), "kivo-min-w"));
  const int min_h = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(win), "kivo-min-h"));
  // Missing data reads as 0, so a window without a minimum gets 120 by 80, while a stored 200 by
  // 50 gives 200 by 80.
  set_min_hints(win, min_w > 120 ? min_w : 120, min_h > 80 ? min_h : 80);
  gtk_window_begin_resize_drag(win, edge, 1, static_cast<int>(p->x_root),
                               static_cast<int>(p->y_root), p->time);
  g_object_set_data(G_OBJECT(win), "kivo-press", nullptr);
}

void rescue_offscreen(GtkWindow* w) {
  if (auto to = rescue_frame(frame_of(w), visible_screen_areas())) gtk_window_move(w, to->x, to->y);
}

void do_winop(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<WinopReq&>(*req);
  using K = WinOpCmd;
  const WinOpCmd op = parse_winop_op(r.op);
  GtkWindow* win = window_for_id(w, r.win);
  const bool main = is_main_id(r.win);

  if (!win) {
    // An operation for a secondary window that does not exist is dropped. For the main id it goes
    // on only in windowless mode.
    if (!main || !g_windowless) return;
    // Without a first window only the app as a whole can be acted on.
    if (op.kind == K::Presence) set_presence(op.on);
    else if (op.kind == K::Hide) hide_app();
    else if (op.kind == K::Show || op.kind == K::ShowNoFocus) unhide_app();
    return;
  }

  switch (op.kind) {
    case K::None: break;
    case K::Hide:
      if (main) hide_app(); else gtk_widget_hide(GTK_WIDGET(win));
      break;
    case K::HideWin: gtk_widget_hide(GTK_WIDGET(win)); break;
    case K::Show:
      // The other windows come back first, so that the one asked for is presented last and ends up
      // in front with the focus.
      unhide_app();
      gtk_window_present(win);
      break;
    case K::ShowNoFocus:
      unhide_app();
      // Focus on map is off only while the window is being shown, and is restored so that a later
      // show can take the focus. The raise is needed because a window that is already visible is
      // not mapped again.
      gtk_window_set_focus_on_map(win, FALSE);
      gtk_widget_show(GTK_WIDGET(win));
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win))) gdk_window_raise(gw);
      gtk_window_set_focus_on_map(win, TRUE);
      break;
    case K::Presence:
      if (main) set_presence(op.on);
      break;
    case K::HideOnClose: g_hide_on_close = op.on; break;
    case K::Center: center_on_screen(win); break;
    case K::Minimize: gtk_window_iconify(win); break;
    case K::Restore:
      gtk_window_deiconify(win);
      gtk_window_present(win);
      break;
    case K::Zoom:
      if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win); else gtk_window_maximize(win);
      break;
    case K::FullscreenToggle: set_fullscreen(win, !wants_fullscreen(win)); break;
    case K::Fullscreen:
      if (wants_fullscreen(win) != op.on) set_fullscreen(win, op.on);
      break;
    case K::OnTop: set_level(win, op.on ? Level::Floating : Level::Normal); break;
    case K::Resizable: gtk_window_set_resizable(win, op.on); break;
    case K::ClickThrough:
      set_click_through(win, op.on);
      // This has to follow set_click_through, whose mark it reads.
      apply_expose_policy(win);
      break;
    case K::Level:
      // The parsed level and this file's Level are separate enums, so they are matched by name and
      // not cast.
      set_level(win, op.level == K::Desktop    ? Level::Desktop
                     : op.level == K::Overlay  ? Level::Overlay
                     : op.level == K::Floating ? Level::Floating
                                               : Level::Normal);
      apply_expose_policy(win);
      break;
    case K::AllSpaces:
      if (op.on) gtk_window_stick(win); else gtk_window_unstick(win);
      break;
    case K::MinSize: set_min_size(win, op.a, op.b); break;
    case K::ZoomFactor:
      if (WebKitWebView* view = webview_for_id(w, r.win)) webkit_web_view_set_zoom_level(view, op.factor);
      break;
    case K::Pos: {
      int sx, sy;
      screen_point_for_wire(op.a, op.b, sx, sy);
      gtk_window_move(win, sx, sy);
      break;
    }
    case K::OnScreen: rescue_offscreen(win); break;
    case K::Rescue: g_rescue_on = op.on; break;
  }
}

}  // namespace kivo
