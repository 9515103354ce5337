/*
 * Builds and drives a GTK window that holds one WebKitGTK view, behind a C interface. A create
 * call allocates a small record pairing the window with its view, and the other calls turn the
 * opaque handle back into that record and pass the work to GTK or WebKit. The web context is
 * shared state read at creation, so it has to be set before the views that should use it.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webview/webview.h"

namespace {

// Plain pointers without references of their own: the widget tree keeps the view alive, so both
// are usable only until the window is destroyed.
struct WebView {
  GtkWindow* window;
  WebKitWebView* view;
};

WebView* cast(webview_t w) { return static_cast<WebView*>(w); }

WebKitWebContext* g_context = nullptr;

}  // namespace

extern "C" {

void webview_set_web_context(void* context) {
  // No reference is taken, so the context must outlive every later creation that uses it.
  g_context = context ? WEBKIT_WEB_CONTEXT(context) : nullptr;
}

webview_t webview_create(int debug, void* window) {
  // A GtkWindow holds a single child, so a window passed in must still be empty for the box to go
  // in below.
  GtkWidget* win = window ? GTK_WIDGET(window) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) return nullptr;
  auto* view = WEBKIT_WEB_VIEW(g_context ? webkit_web_view_new_with_context(g_context)
                                         : webkit_web_view_new());
  if (!view) return nullptr;
  if (debug) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  // The page fills a vertical box, so a menu bar can sit above it.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  // View and box are marked visible here, so showing the window later is enough to show the page.
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(box);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return new WebView{GTK_WINDOW(win), view};
}

void* webview_get_native_handle(webview_t w, webview_native_handle_kind_t kind) {
  if (!w) return nullptr;
  switch (kind) {
    case WEBVIEW_NATIVE_HANDLE_KIND_UI_WINDOW: return cast(w)->window;
    case WEBVIEW_NATIVE_HANDLE_KIND_UI_WIDGET: return GTK_WIDGET(cast(w)->view);
    case WEBVIEW_NATIVE_HANDLE_KIND_BROWSER_CONTROLLER: return cast(w)->view;
  }
  // Reached when a C caller passes a number outside the enum.
  return nullptr;
}

int webview_set_title(webview_t w, const char* title) {
  if (!w || !title) return -1;
  gtk_window_set_title(cast(w)->window, title);
  return 0;
}

int webview_set_size(webview_t w, int width, int height, webview_hint_t hints) {
  if (!w) return -1;
  GtkWindow* win = cast(w)->window;
  gtk_window_set_resizable(win, hints != WEBVIEW_HINT_FIXED);
  if (hints == WEBVIEW_HINT_NONE || hints == WEBVIEW_HINT_FIXED) {
    if (width > 0 && height > 0) gtk_window_resize(win, width, height);
    // A window that cannot be resized takes its size from its size request, so the resize above
    // would not hold by itself.
    if (hints == WEBVIEW_HINT_FIXED) gtk_widget_set_size_request(GTK_WIDGET(win), width, height);
    return 0;
  }
  GdkGeometry g{};
  GdkWindowHints mask;
  if (hints == WEBVIEW_HINT_MIN) {
    g.min_width = width;
    g.min_height = height;
    mask = GDK_HINT_MIN_SIZE;
  } else {
    g.max_width = width;
    g.max_height = height;
    mask = GDK_HINT_MAX_SIZE;
  }
  // The mask tells GTK which fields of g count; the zeros in the others are ignored.
  gtk_window_set_geometry_hints(win, nullptr, &g, mask);
  return 0;
}

int webview_set_html(webview_t w, const char* html) {
  if (!w || !html) return -1;
  // Without a base URI, relative links in the HTML have nothing to resolve against.
  webkit_web_view_load_html(cast(w)->view, html, nullptr);
  return 0;
}

int webview_navigate(webview_t w, const char* url) {
  if (!w || !url) return -1;
  // Loading is asynchronous: 0 means the load was requested, not that the page arrived.
  webkit_web_view_load_uri(cast(w)->view, url);
  return 0;
}

int webview_destroy(webview_t w) {
  if (!w) return -1;
  // The window goes first because its pointer is read from the record; the handle is invalid after
  // this.
  gtk_widget_destroy(GTK_WIDGET(cast(w)->window));
  delete cast(w);
  return 0;
}

}  // extern "C"
