// Window chrome on GTK.
//
// The window manager draws the frame of a framed window; a frameless window
// is undecorated and draws its own controls: a strip of three buttons laid
// over the top-left of the page, where the page still reaches the top edge.
// Which buttons a framed window offers is asked of the window manager
// through the Motif hints. Transparency needs an RGBA visual, which a window
// only takes before it is realized, so every window gets one up front and
// paints itself opaque until it is asked not to. The desktop has no
// blurring materials to show through: a vibrant window paints a translucent
// tint of the material behind its page instead.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/settings.h"
#include "windows/chrome.h"
#include "windows/window_cmds.h"
#include "windows/windows.h"

namespace kivo {

namespace {

// Where the strip puts the close button before anyone moves it, and how
// far apart the buttons sit.
constexpr int kDefaultX = 8, kDefaultY = 8, kSpacing = 20, kButton = 12;

// What a window's chrome is now; the window owns it.
struct ChromeState {
  bool frameless = false;  // the last frame setting was "0"
  bool square = false;     // borderless, square corners
  bool titlebar_hidden = false;
  Controls controls;
  GtkWidget* strip = nullptr;  // the controls of a frameless window
  GtkWidget* buttons[3] = {};  // close, minimise, maximise
};

ChromeState* state_of(GtkWindow* w) {
  return static_cast<ChromeState*>(g_object_get_data(G_OBJECT(w), "kivo-chrome"));
}

// The window paints nothing itself while it is transparent or vibrant, so
// what is behind it (the desktop, or the tint) shows through the page.
gboolean paint_backing(GtkWidget* widget, cairo_t* cr, gpointer) {
  // Only a see-through window paints itself (see refresh_backing).
  if (!gtk_widget_get_app_paintable(widget)) return FALSE;
  GtkWindow* w = GTK_WINDOW(widget);
  const std::string id = winid_for_nswindow(w);
  std::optional<int>* effect = effect_slot_for(id);
  const bool* transparent = transparent_slot_for(id);
  const bool vibrant = effect && *effect;
  if (!vibrant && !(transparent && *transparent)) return FALSE;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (vibrant) {
    const Tint t = vibrancy_tint(**effect, theme_dark_now());
    cairo_set_source_rgba(cr, t.r, t.g, t.b, t.a);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// The window paints its theme background unless it is see-through.
void refresh_backing(GtkWindow* w, const std::string& id) {
  std::optional<int>* effect = effect_slot_for(id);
  const bool* transparent = transparent_slot_for(id);
  const bool see_through = (effect && *effect) || (transparent && *transparent);
  gtk_widget_set_app_paintable(GTK_WIDGET(w), see_through);
  gtk_widget_queue_draw(GTK_WIDGET(w));
}

// The Motif hints that tell the window manager which buttons to offer.
void apply_wm_controls(GtkWindow* w) {
  ChromeState* st = state_of(w);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!st || !gw) return;
  int functions = GDK_FUNC_MOVE | GDK_FUNC_RESIZE;
  int decorations = GDK_DECOR_BORDER | GDK_DECOR_RESIZEH | GDK_DECOR_TITLE | GDK_DECOR_MENU;
  if (st->controls.close) functions |= GDK_FUNC_CLOSE;
  if (st->controls.minimize) {
    functions |= GDK_FUNC_MINIMIZE;
    decorations |= GDK_DECOR_MINIMIZE;
  }
  if (st->controls.maximize) {
    functions |= GDK_FUNC_MAXIMIZE;
    decorations |= GDK_DECOR_MAXIMIZE;
  }
  gdk_window_set_functions(gw, static_cast<GdkWMFunction>(functions));
  if (gtk_window_get_decorated(w)) gdk_window_set_decorations(gw, static_cast<GdkWMDecoration>(decorations));
}

// The page keeps its place on screen when the frame around it changes.
// The window manager re-frames the window in its own time, and may move
// the page before the new frame exists, so nothing learnt of the frame
// then can say where the frame should go. The page is put back by its own
// origin instead (static gravity places the client area itself), each time
// it strays within a second of the change: the re-framing can come in more
// than one step. Configure events that leave the page where it was (our
// own resize, say) pass. Going to or from full screen, maximised or
// minimised ends the watch: those moves are meant.
struct OriginWatch {
  GtkWindow* window;  // held until the watch's timer goes
  GdkPoint origin{};
  gulong on_configure = 0, on_state = 0;
  bool moved = false, ended = false;
};

void end_watch(OriginWatch* watch) {
  if (watch->ended) return;
  watch->ended = true;
  g_signal_handler_disconnect(watch->window, watch->on_configure);
  g_signal_handler_disconnect(watch->window, watch->on_state);
  // Moves asked for later (by the backend, say) place the frame again.
  if (watch->moved) gtk_window_set_gravity(watch->window, GDK_GRAVITY_NORTH_WEST);
}

gboolean restore_origin_now(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* watch = static_cast<OriginWatch*>(data);
  GdkPoint now{};
  gdk_window_get_origin(gtk_widget_get_window(widget), &now.x, &now.y);
  if (now.x == watch->origin.x && now.y == watch->origin.y) return FALSE;
  watch->moved = true;
  gtk_window_set_gravity(watch->window, GDK_GRAVITY_STATIC);
  gtk_window_move(watch->window, watch->origin.x, watch->origin.y);
  return FALSE;
}

void keep_page_origin(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw || !gtk_widget_get_visible(GTK_WIDGET(w))) return;
  auto* watch = new OriginWatch{GTK_WINDOW(g_object_ref(w))};
  gdk_window_get_origin(gw, &watch->origin.x, &watch->origin.y);
  watch->on_configure = g_signal_connect(w, "configure-event", G_CALLBACK(restore_origin_now), watch);
  watch->on_state = g_signal_connect(w, "window-state-event",
                                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                                       const int placed = GDK_WINDOW_STATE_FULLSCREEN |
                                                          GDK_WINDOW_STATE_MAXIMIZED |
                                                          GDK_WINDOW_STATE_ICONIFIED;
                                       if (e->changed_mask & placed) end_watch(static_cast<OriginWatch*>(data));
                                       return FALSE;
                                     }),
                                     watch);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1000,
      [](gpointer data) -> gboolean {
        end_watch(static_cast<OriginWatch*>(data));
        return G_SOURCE_REMOVE;
      },
      watch,
      [](gpointer data) {
        auto* watch = static_cast<OriginWatch*>(data);
        g_object_unref(watch->window);
        delete watch;
      });
}

// Decorations follow the frame and corner settings; the strip shows on a
// frameless window whose title-bar area is not hidden.
void relayout_titlebar(GtkWindow* w) {
  ChromeState* st = state_of(w);
  if (!st) return;
  const bool decorated = !st->frameless && !st->square;
  if (gtk_window_get_decorated(w) != decorated) gtk_window_set_decorated(w, decorated);
  apply_wm_controls(w);
  const bool strip = st->frameless && !st->square && !st->titlebar_hidden;
  gtk_widget_set_visible(st->strip, strip);
  // A menu bar under the strip starts after the buttons.
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(w));
  if (strip) gtk_style_context_add_class(style, "kivo-strip");
  else gtk_style_context_remove_class(style, "kivo-strip");
  const bool shown[3] = {st->controls.close, st->controls.minimize, st->controls.maximize};
  for (int i = 0; i < 3; ++i) gtk_widget_set_visible(st->buttons[i], shown[i]);
}

void set_titlebar_hidden(GtkWindow* w, bool hidden) {
  if (ChromeState* st = state_of(w)) st->titlebar_hidden = hidden;
}

void apply_traffic_pos_xy(GtkWindow* w, double x, double y) {
  ChromeState* st = state_of(w);
  if (!st || is_fullscreen(w)) return;
  GtkFixed* fixed = GTK_FIXED(st->strip);
  int cx = 0, mx = 0;
  gtk_container_child_get(GTK_CONTAINER(fixed), st->buttons[0], "x", &cx, nullptr);
  gtk_container_child_get(GTK_CONTAINER(fixed), st->buttons[1], "x", &mx, nullptr);
  const double spacing = mx > cx ? mx - cx : kSpacing;
  for (int i = 0; i < 3; ++i)
    gtk_fixed_move(fixed, st->buttons[i], clamp_pixel(x + spacing * i), clamp_pixel(y));
}

void set_traffic_pos(GtkWindow* w, const std::string& id, std::string_view text) {
  if (text == "default") {
    g_traffic_pos.erase(id);
    if (auto it = g_traffic_default.find(id); it != g_traffic_default.end())
      apply_traffic_pos_xy(w, it->second.first, it->second.second);
    return;
  }
  auto pos = parse_traffic_pos(text);
  if (!pos) return;
  ChromeState* st = state_of(w);
  if (!g_traffic_default.count(id) && st) {
    int x = 0, y = 0;
    gtk_container_child_get(GTK_CONTAINER(st->strip), st->buttons[0], "x", &x, "y", &y, nullptr);
    g_traffic_default[id] = {x, y};
  }
  g_traffic_pos[id] = *pos;
  apply_traffic_pos(w, id);
}

// Changes the frame around the page, which keeps its size and its place on
// screen.
template <class Change>
void reframe_keeping_page(GtkWindow* w, Change change) {
  int cw, ch;
  page_size_of(w, cw, ch);
  keep_page_origin(w);
  change();
  relayout_titlebar(w);
  resize_content_keep_top_left(w, cw, ch);
}

void apply_square(GtkWindow* w, bool square) {
  ChromeState* st = state_of(w);
  if (!st) return;
  reframe_keeping_page(w, [&] {
    st->square = square;
    // Back to the standard style: a frameless setting made earlier is undone.
    if (!square) st->frameless = false;
  });
  if (square) {
    apply_expose_policy(w);
    gtk_window_present(w);
  }
}

GtkWidget* make_button(const char* name, const char* tip, void (*act)(GtkWindow*)) {
  GtkWidget* b = gtk_button_new();
  gtk_widget_set_name(b, name);
  gtk_widget_set_tooltip_text(b, tip);
  gtk_widget_set_can_focus(b, FALSE);
  gtk_widget_set_size_request(b, kButton, kButton);
  gtk_style_context_add_class(gtk_widget_get_style_context(b), "kivo-control");
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer fn) {
                     auto* top = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(button)));
                     reinterpret_cast<void (*)(GtkWindow*)>(fn)(top);
                   }),
                   reinterpret_cast<gpointer>(act));
  return b;
}

void install_control_style() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "button.kivo-control { min-width: 12px; min-height: 12px; padding: 0;"
                                  " border: none; border-radius: 6px; box-shadow: none; background-image: none; }"
                                  "button#kivo-close { background-color: #ff5f57; }"
                                  "button#kivo-minimize { background-color: #febc2e; }"
                                  "button#kivo-maximize { background-color: #28c840; }"
                                  "window.kivo-strip menubar { padding-left: 68px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void toggle_maximize(GtkWindow* w) {
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
}

}  // namespace

void prepare_chrome(GtkWindow* window) {
  install_control_style();
  GtkWidget* top = GTK_WIDGET(window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(top)))
    gtk_widget_set_visual(top, rgba);
  g_signal_connect(top, "draw", G_CALLBACK(paint_backing), nullptr);

  // The page's box moves into an overlay, under the strip of controls.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* overlay = gtk_overlay_new();
  if (content) {
    g_object_ref(content);
    gtk_container_remove(GTK_CONTAINER(window), content);
    gtk_container_add(GTK_CONTAINER(overlay), content);
    g_object_unref(content);
  }
  auto* st = new ChromeState;
  st->strip = gtk_fixed_new();
  gtk_widget_set_halign(st->strip, GTK_ALIGN_START);
  gtk_widget_set_valign(st->strip, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(st->strip, TRUE);
  st->buttons[0] = make_button("kivo-close", "Close", [](GtkWindow* w) { gtk_window_close(w); });
  st->buttons[1] = make_button("kivo-minimize", "Minimise", [](GtkWindow* w) { gtk_window_iconify(w); });
  st->buttons[2] = make_button("kivo-maximize", "Maximise", toggle_maximize);
  for (int i = 0; i < 3; ++i) {
    gtk_fixed_put(GTK_FIXED(st->strip), st->buttons[i], kDefaultX + kSpacing * i, kDefaultY);
    gtk_widget_show(st->buttons[i]);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), st->strip);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), st->strip, TRUE);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(overlay);
  g_object_set_data_full(G_OBJECT(window), "kivo-chrome", st,
                         [](gpointer p) { delete static_cast<ChromeState*>(p); });
  // The window manager's hints can only be set on a realized window.
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { apply_wm_controls(GTK_WINDOW(w)); }),
                   nullptr);
}

void apply_traffic_pos(GtkWindow* window, const std::string& id) {
  if (auto it = g_traffic_pos.find(id); it != g_traffic_pos.end())
    apply_traffic_pos_xy(window, it->second.first, it->second.second);
  // Back to the standard place when that was asked for while the window
  // was full screen, where controls are not moved.
  else if (auto d = g_traffic_default.find(id); d != g_traffic_default.end())
    apply_traffic_pos_xy(window, d->second.first, d->second.second);
}

void apply_chrome_fields(GtkWindow* window, WebKitWebView* view, std::optional<int>* effect_slot,
                         bool first_window, const ChromeReq& r) {
  ChromeState* st = state_of(window);
  if (!st) return;
  const std::string id = first_window ? "main" : r.win;

  if (!r.frame.empty()) {
    const bool frameless = r.frame == "0";
    if (first_window) g_chrome_frameless = frameless;
    reframe_keeping_page(window, [&] { st->frameless = frameless; });
  }
  if (!r.window_controls.empty()) {
    st->controls = controls_for(r.window_controls);
    if (first_window) g_chrome_traffic = st->controls.any();
  }
  if (!r.transparent.empty()) {
    const bool t = r.transparent == "1";
    if (bool* slot = transparent_slot_for(id)) *slot = t;
    webview_draws_background(view, !t);
    refresh_backing(window, id);
  }
  if (!r.frame.empty() || !r.window_controls.empty()) {
    set_titlebar_hidden(window, titlebar_hidden_after(r, first_window));
    relayout_titlebar(window);
    apply_traffic_pos(window, id);
  }
  if (!r.window_controls_pos.empty()) set_traffic_pos(window, id, r.window_controls_pos);
  if (!r.vibrancy.empty()) {
    effect_slot->reset();
    if (r.vibrancy == "none") {
      if (first_window) g_chrome_vibrancy.clear();
      const bool* t = transparent_slot_for(id);
      if (!(t && *t)) webview_draws_background(view, true);
    } else {
      if (first_window) g_chrome_vibrancy = r.vibrancy;
      *effect_slot = material_for(r.vibrancy);
      webview_draws_background(view, false);
    }
    refresh_backing(window, id);
  }
  if (!r.square_corners.empty()) apply_square(window, r.square_corners == "1");
  set_page_frameless(view, st->frameless || st->square);
  if (!r.accepts_first_mouse.empty()) set_accepts_first_mouse(view, r.accepts_first_mouse == "1");
}

void webview_draws_background(WebKitWebView* view, bool draws) {
  const GdkRGBA opaque{1, 1, 1, 1}, clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, draws ? &opaque : &clear);
}

void do_chrome(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<ChromeReq&>(*req);
  GtkWindow* window = window_for_id(w, r.win);
  WebKitWebView* view = webview_for_id(w, r.win);
  std::optional<int>* slot = effect_slot_for(r.win);
  if (!window || !view || !slot) return;
  apply_chrome_fields(window, view, slot, is_main_id(r.win), r);
}

// ---- The activating click ----
//
// The window manager usually gives a window focus before the click that
// activated it arrives, so a click is held back only while its window is
// still inactive when the click reaches the page.

void set_accepts_first_mouse(WebKitWebView* view, bool accepts) {
  g_object_set_data(G_OBJECT(view), "kivo-first-mouse", GINT_TO_POINTER(accepts ? 1 : 0));
}

bool get_accepts_first_mouse(WebKitWebView* view) {
  return view && g_object_get_data(G_OBJECT(view), "kivo-first-mouse");
}

void watch_first_mouse(WebKitWebView* view) {
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget* v, GdkEventButton*, gpointer) -> gboolean {
                     GtkWidget* top = gtk_widget_get_toplevel(v);
                     if (!GTK_IS_WINDOW(top) || gtk_window_is_active(GTK_WINDOW(top))) return FALSE;
                     if (get_accepts_first_mouse(WEBKIT_WEB_VIEW(v))) return FALSE;
                     gtk_window_present(GTK_WINDOW(top));
                     return TRUE;
                   }),
                   nullptr);
}

}  // namespace kivo
