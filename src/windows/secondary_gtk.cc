// Windows the backend opens with "WINOPEN" and closes with "WINCLOSE".
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <map>
#include <utility>
#include <vector>

#include "core/link.h"
#include "core/settings.h"
#include "core/web_data_gtk.h"
#include "windows/chrome.h"
#include "windows/local_page.h"
#include "menus/menus.h"
#include "windows/state_events.h"
#include "windows/window_cmds.h"
#include "windows/windows.h"
#include "windows/winopen.h"

namespace kivo {

namespace {

// Where each window that has children was last seen, so that its children
// can move by as much as it did.
std::map<std::string, std::pair<int, int>> g_seen_at;

// A parent that moves takes its child windows along.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  const std::string id = static_cast<const char*>(data);
  int x, y;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  auto seen = g_seen_at.find(id);
  if (seen != g_seen_at.end() && (seen->second.first != x || seen->second.second != y)) {
    const int dx = x - seen->second.first, dy = y - seen->second.second;
    for (auto& [cid, child] : g_windows) {
      if (child.parent != id || !child.window) continue;
      int cx, cy;
      gtk_window_get_position(child.window, &cx, &cy);
      gtk_window_move(child.window, cx + dx, cy + dy);
    }
  }
  g_seen_at[id] = {x, y};
  return FALSE;
}

void follow_moves_of(GtkWindow* window, const std::string& id) {
  if (g_seen_at.count(id)) return;  // already followed
  int x, y;
  gtk_window_get_position(window, &x, &y);
  g_seen_at[id] = {x, y};
  g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure),
                        g_strdup(id.c_str()), [](gpointer p, GClosure*) { g_free(p); },
                        GConnectFlags(0));
}

// The window is going away, for whatever reason: its children follow it,
// the backend hears of it once, and the registry forgets it.
void on_destroy(GtkWidget* widget, gpointer) {
  // Found by the window itself, not by an id copied out of the registry:
  // an entry must never outlive the window it points at.
  auto it = g_windows.begin();
  while (it != g_windows.end() && it->second.window != GTK_WINDOW(widget)) ++it;
  if (it == g_windows.end()) return;
  const std::string id = it->first;

  std::vector<std::string> children;
  for (const auto& [cid, child] : g_windows)
    if (child.parent == id) children.push_back(cid);
  if (!children.empty()) {
    auto* list = new std::vector<std::string>(std::move(children));
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::vector<std::string>> ids(static_cast<std::vector<std::string>*>(p));
          for (const auto& cid : *ids) {
            auto c = g_windows.find(cid);
            if (c == g_windows.end()) continue;
            c->second.parent.clear();
            gtk_widget_destroy(GTK_WIDGET(c->second.window));
          }
          return G_SOURCE_REMOVE;
        },
        list);
  }

  menus_window_closed(id);
  sock_write_line("WINCLOSED " + id);
  g_last_winstate.erase(id);
  forget_traffic_pos(id);
  g_seen_at.erase(id);
  g_windows.erase(it);
}

}  // namespace

void do_winopen(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<WinOpenReq&>(*req);
  if (is_main_id(r.id) || g_windows.count(r.id)) {
    // Already there: only brought forward, nothing else changes.
    order_front(window_for_id(w, r.id));
    return;
  }

  KivoWindow& e = g_windows[r.id];
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(app_web_context()));
  e.window = window;
  e.webview = view;
  configure_web_view(view, r.id);

  gtk_window_set_title(window, (r.title.empty() ? r.id : r.title).c_str());
  const SizeBounds bounds = window_size_bounds();
  gtk_window_set_default_size(window, clamp_extent(r.width > 0 ? r.width : 600, 0, bounds.max_w),
                              clamp_extent(r.height > 0 ? r.height : 400, 0, bounds.max_h));
  // Same layout as the first window: the page fills a vertical box.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(box);
  prepare_chrome(window);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  if (is_url(r.url)) {
    webkit_web_view_load_uri(view, r.url.c_str());
  } else {
    // A local page may carry a query or a fragment for the page's script.
    const LocalPage page = local_page_for(r.url, [](const std::string& p) {
      struct stat st;
      return ::stat(p.c_str(), &st) == 0;
    });
    load_local_page(view, page.path, page.suffix);
  }

  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

  watch_window_state(window);
  if (r.chrome.any())
    apply_chrome_fields(window, view, &e.effect_view, false, ChromeReq(r.id, r.chrome));
  menus_window_opened(r.id);
  if (r.has_pos) {
    int sx, sy;
    screen_point_for_wire(r.x, r.y, sx, sy);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, sx, sy);
  }
  order_front(window);

  if (!r.parent.empty()) {
    GtkWindow* parent = window_for_id(w, r.parent);
    if (parent && parent != window) {
      // Kept above its parent; moved and closed with it.
      gtk_window_set_transient_for(window, parent);
      e.parent = is_main_id(r.parent) ? "main" : r.parent;
      follow_moves_of(parent, e.parent);
    }
  }
  if (g_debug_open) open_inspector_once_loading(view);
}

void watch_window_closing(GtkWindow* window) {
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
}

void do_winclose(webview_t, std::unique_ptr<Req> req) {
  auto& r = static_cast<WinCloseReq&>(*req);
  auto it = g_windows.find(r.id);
  if (it == g_windows.end()) return;
  gtk_widget_destroy(GTK_WIDGET(it->second.window));
}

}  // namespace kivo
