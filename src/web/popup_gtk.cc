// A page's request for a new window: refused, sent to the browser, or a
// popup window of the app, as the popup setting and the backend decide.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "core/link.h"
#include "core/settings.h"
#include "web/nav.h"
#include "web/popup.h"
#include "web/web_gtk.h"
#include "windows/windows.h"

namespace kivo {

namespace {

constexpr guint kAnswerWaitMs = 400;

PendingQuestions<std::string> g_popup_pending;
int64_t g_popup_seq = 0;

struct Deadline {
  std::string qid, default_action;
};

gboolean resolve_by_deadline(gpointer data) {
  auto* d = static_cast<Deadline*>(data);
  g_popup_pending.resolve(d->qid, d->default_action);
  return G_SOURCE_REMOVE;
}

// With the link down the default decides at once; the event still goes
// out, queued for the backend.
void popup_ask(const std::string& popup, const std::string& opener, const std::string& url,
               const std::string& default_action, std::function<void(std::string)> k) {
  if (!backend_link_up()) {
    k(default_action);
    return;
  }
  const std::string qid = g_popup_pending.add('p', std::move(k));
  sock_write_line(popupq_line(qid, popup, opener, url, default_action));
  g_timeout_add_full(G_PRIORITY_DEFAULT, kAnswerWaitMs, resolve_by_deadline,
                     new Deadline{qid, default_action},
                     [](gpointer p) { delete static_cast<Deadline*>(p); });
}

void popup_event(const std::string* popup, const std::string& url, const std::string& action) {
  sock_write_line("POPUP " + popup_event_json(popup, url, action));
}

// A popup window is shown once the backend let it be and the engine has
// said it is ready, in either order.
struct PopupShow {
  bool decided = false;
  bool ready = false;
};
const char kShowKey[] = "kivo-popup-show";

PopupShow& show_state(GtkWindow* window) {
  auto* s = static_cast<PopupShow*>(g_object_get_data(G_OBJECT(window), kShowKey));
  if (!s) {
    s = new PopupShow;
    g_object_set_data_full(G_OBJECT(window), kShowKey, s,
                           [](gpointer p) { delete static_cast<PopupShow*>(p); });
  }
  return *s;
}

void show_when_both(GtkWindow* window) {
  const PopupShow& s = show_state(window);
  if (s.decided && s.ready) order_front(window);
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto* window = GTK_WINDOW(data);
  GdkRectangle features{0, 0, 0, 0};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &features);
  // What the page left out the engine reports as the new window's own
  // frame: its size, at the origin while it is not shown.
  PopupRect unset;
  page_size_of(window, unset.width, unset.height);
  const PopupGeometry g =
      popup_geometry({features.x, features.y, features.width, features.height}, unset);
  resize_content_keep_top_left(window, g.width, g.height);
  int sx, sy;
  if (g.has_pos) {
    screen_point_for_wire(g.x, g.y, sx, sy);
  } else {
    // Centred on the primary monitor; the engine has already placed the
    // window itself, so the toolkit's centring would no longer apply.
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (m) gdk_monitor_get_geometry(m, &area);
    sx = area.x + (area.width - g.width) / 2;
    sy = area.y + (area.height - g.height) / 2;
  }
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  gtk_window_move(window, sx, sy);
  show_state(window).ready = true;
  show_when_both(window);
}

void on_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(GTK_WIDGET(data)); }

// The engine may learn the title only after the load has finished; the
// window follows it whenever it changes.
void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(data), title);
}

GtkWidget* open_popup_window(WebKitWebView* opener, const std::string& url) {
  const std::string id = next_popup_id(g_popup_seq, [](const std::string& candidate) {
    return g_windows.count(candidate) > 0;
  });
  // A content manager of its own: the opener's carries the opener's window
  // id in its scripts, which the bridge would otherwise rewrite.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  KivoWindow& e = g_windows[id];
  e.window = window;
  e.webview = view;
  configure_web_view(view, id);

  gtk_window_set_title(window, id.c_str());
  gtk_window_set_default_size(window, 900, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(box);
  prepare_chrome(window);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  watch_window_closing(window);
  watch_window_state(window);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), window);
  g_signal_connect(view, "close", G_CALLBACK(on_close), window);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), window);

  popup_ask(id, kivo_winid_for_webview(opener), url, "window", [id, url](std::string d) {
    const std::string action = popup_action(d, "window");
    auto it = g_windows.find(id);
    GtkWindow* w = it == g_windows.end() ? nullptr : it->second.window;
    if (action == "window") {
      if (w) {
        show_state(w).decided = true;
        show_when_both(w);
      }
    } else {
      if (action == "external" && is_web_url(url)) open_externally(url);
      if (w) gtk_widget_destroy(GTK_WIDGET(w));
    }
    popup_event(&id, url, action);
  });
  return GTK_WIDGET(view);
}

}  // namespace

GtkWidget* kivo_create_webview(WebKitWebView* opener, WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri ? uri : "";
  const std::string mode = popup_mode_or_default(g_popup_mode);
  if (mode == "window") return open_popup_window(opener, url);
  popup_ask("-", kivo_winid_for_webview(opener), url, mode, [url, mode](std::string d) {
    const std::string action = popup_action(d, mode);
    if (action == "external" && is_web_url(url)) open_externally(url);
    popup_event(nullptr, url, action);
  });
  return nullptr;
}

void do_popupr(webview_t, std::unique_ptr<Req> req) {
  auto& r = static_cast<PopuprReq&>(*req);
  g_popup_pending.resolve(r.qid, r.decision);
}

}  // namespace kivo
