#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "core/reader.h"
#include "core/settings.h"
#include "core/web_data_gtk.h"
#include "web/page_prompts_gtk.h"
#include "web/web_gtk.h"
#include "webview/webview.h"
#include "windows/read_access.h"
#include "windows/window_cmds.h"
#include "windows/chrome.h"
#include "windows/windows.h"

namespace kivo {

bool g_hide_on_close = false;

namespace {

// WebKitGTK's equivalent of granting file-URL access to local pages.
void enable_file_access(WebKitWebView* view) {
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(s, TRUE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, TRUE);
}

void enable_webgpu(WebKitWebView* view) {
  WebKitSettings* s = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), "WebGPU") == 0) {
      webkit_settings_set_feature_enabled(s, f, TRUE);
      break;
    }
  }
  webkit_feature_list_unref(features);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void resize_content_keep_top_left(GtkWindow* window, int width, int height) {
  // GTK sizes the client area; the window's origin does not move on a
  // resize, so the top-left corner stays put. Anything above the web view
  // (a menu bar, say) is added to the requested size, by the height it
  // asks for: allocations would lag behind a bar that was just added or a
  // resize still on its way.
  int extra_h = 0;
  if (GtkWidget* box = content_box_of(window)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* l = kids; l; l = l->next) {
      GtkWidget* kid = GTK_WIDGET(l->data);
      if (WEBKIT_IS_WEB_VIEW(kid) || !gtk_widget_get_visible(kid)) continue;
      int min_h = 0, nat_h = 0;
      gtk_widget_get_preferred_height(kid, &min_h, &nat_h);
      extra_h += min_h;
    }
    g_list_free(kids);
  }
  const SizeBounds b = window_size_bounds();
  gtk_window_resize(window, clamp_extent(width, 0, b.max_w), clamp_extent(height, extra_h, b.max_h));
}

void page_size_of(GtkWindow* window, int& width, int& height) {
  gtk_window_get_size(window, &width, &height);
  GtkWidget* box = content_box_of(window);
  if (!box) return;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* k = kids; k; k = k->next) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(k->data), &a);
    if (WEBKIT_IS_WEB_VIEW(k->data) && gtk_widget_get_realized(GTK_WIDGET(k->data)) &&
        a.width > 1 && a.height > 1) {
      width = a.width;
      height = a.height;
    }
  }
  g_list_free(kids);
}

void order_front(GtkWindow* window) {
  if (!window || g_suppress_order_front) return;
  gtk_window_present(window);
}

void open_inspector(WebKitWebView* view) {
  if (!view) return;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // WebKitGTK docks the inspector into a large enough web view by itself.
  // Let it, then undock it: that is what gives it a window of its own.
  if (!g_object_get_data(G_OBJECT(inspector), "kivo-undock")) {
    g_object_set_data(G_OBJECT(inspector), "kivo-undock", GINT_TO_POINTER(1));
    g_signal_connect(inspector, "attach", G_CALLBACK(+[](WebKitWebInspector* i) -> gboolean {
                       g_idle_add(
                           [](gpointer data) -> gboolean {
                             webkit_web_inspector_detach(WEBKIT_WEB_INSPECTOR(data));
                             return G_SOURCE_REMOVE;
                           },
                           i);
                       return FALSE;
                     }),
                     nullptr);
  }
  webkit_web_inspector_show(inspector);
  if (webkit_web_inspector_is_attached(inspector)) webkit_web_inspector_detach(inspector);
}

void open_inspector_once_loading(WebKitWebView* view) {
  if (!view) return;
  // WebKitGTK drops a request to show the inspector while the page's first
  // load is still in flight, so wait for that load once.
  auto* handler_id = new gulong(0);
  *handler_id = g_signal_connect_data(
      view, "load-changed",
      G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
        if (ev != WEBKIT_LOAD_FINISHED) return;
        g_signal_handler_disconnect(v, *static_cast<gulong*>(data));
        open_inspector(v);
      }),
      handler_id, [](gpointer data, GClosure*) { delete static_cast<gulong*>(data); },
      GConnectFlags(0));
}

void configure_web_view(WebKitWebView* view, const std::string& win_id) {
  enable_webgpu(view);
  enable_file_access(view);
  if (g_debug) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  if (!g_user_agent.empty())
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view), g_user_agent.c_str());
  attach_kivo_bridge(view, win_id);
  track_presses(view);
  watch_first_mouse(view);
  install_page_prompts(view);
  install_web_policy(view);
}

void load_local_page(WebKitWebView* view, const std::string& path, const std::string& suffix) {
  if (path.empty()) {
    // No page: a blank window with no file access, never the working
    // directory's parent.
    grant_read_access(view, "");
    webkit_web_view_load_uri(view, "about:blank");
    return;
  }
  char* abs = g_canonicalize_filename(path.c_str(), nullptr);
  // Only a page that is a file earns a folder to read; anything else loads
  // (and fails) with no file access at all.
  const bool is_page = g_file_test(abs, G_FILE_TEST_IS_REGULAR);
  grant_read_access(view, is_page ? kivo_read_access_dir(abs, g_read_access, is_dir) : "");
  if (char* uri = g_filename_to_uri(abs, nullptr, nullptr)) {
    webkit_web_view_load_uri(view, (uri + suffix).c_str());
    g_free(uri);
  }
  g_free(abs);
}

namespace {

void apply_bundle_chrome(const std::string& value) {
  auto req = std::make_unique<ChromeReq>(chrome_from_bundle_value(value));
  do_chrome(g_w, std::move(req));
}

}  // namespace

bool initialize_main_window(const std::string& title, int width, int height,
                            const std::optional<std::string>& bundle_chrome) {
  webview_set_web_context(app_web_context());
  g_w = webview_create(g_debug, nullptr);
  if (!g_w) {
    std::fputs("launcher: failed to create webview\n", stderr);
    return false;
  }
  GtkWindow* window = window_for_id(g_w, "main");
  WebKitWebView* view = webview_for_id(g_w, "main");
  prepare_chrome(window);
  configure_web_view(view, "main");
  if (bundle_chrome) apply_bundle_chrome(*bundle_chrome);

  webview_set_title(g_w, title.c_str());
  if (width > 0 && height > 0) {
    const SizeBounds b = window_size_bounds();
    width = clamp_extent(width, 0, b.max_w);
    height = clamp_extent(height, 0, b.max_h);
  }
  webview_set_size(g_w, width, height, WEBVIEW_HINT_NONE);
  if (width > 0 && height > 0) {
    resize_content_keep_top_left(window, width, height);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  // Once more now that the window has its size: a frameless window keeps
  // the size of its page.
  if (bundle_chrome) apply_bundle_chrome(*bundle_chrome);
  if (g_accessory) {
    // No taskbar or pager entry while the app runs as an accessory.
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
  }
  // Closing the first window ends the app, unless the backend asked for it
  // to be hidden instead.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     if (g_hide_on_close) return gtk_widget_hide_on_delete(w);
                     do_terminate(g_w, nullptr);
                     return TRUE;
                   }),
                   nullptr);
  order_front(window);
  return true;
}

bool load_html_file(webview_t w, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  WebKitWebView* view = webview_for_id(w, "main");
  if (view) {
    std::fclose(f);
    load_local_page(view, path);
    return true;
  }
  std::string html;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) html.append(chunk, n);
  std::fclose(f);
  webview_set_html(w, html.c_str());
  return true;
}

void do_title(webview_t w, std::unique_ptr<Req> req) {
  webview_set_title(w, static_cast<TitleReq&>(*req).title.c_str());
}

void do_title_win(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<TitleReq&>(*req);
  GtkWindow* window = window_for_id(w, r.win);
  if (!window) return;
  if (r.win == "main")
    webview_set_title(w, r.title.c_str());
  else
    gtk_window_set_title(window, r.title.c_str());
}

void do_size(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<SizeReq&>(*req);
  GtkWindow* window = window_for_id(w, r.win);
  if (!window || r.width <= 0 || r.height <= 0) return;
  resize_content_keep_top_left(window, r.width, r.height);
}

}  // namespace kivo
