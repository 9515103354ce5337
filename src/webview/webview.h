/* A native window holding one web view, behind a small C interface.
 *
 * The launcher runs the event loop itself and posts its own work to the UI
 * thread, so this layer has no run, dispatch, bind or eval calls. All calls
 * are for the UI thread. */
#ifndef KIVO_WEBVIEW_H
#define KIVO_WEBVIEW_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void* webview_t;

/* What webview_get_native_handle gives. */
typedef enum {
  WEBVIEW_NATIVE_HANDLE_KIND_UI_WINDOW = 0,         /* GtkWindow* */
  WEBVIEW_NATIVE_HANDLE_KIND_UI_WIDGET = 1,         /* GtkWidget* (the web view) */
  WEBVIEW_NATIVE_HANDLE_KIND_BROWSER_CONTROLLER = 2 /* WebKitWebView* */
} webview_native_handle_kind_t;

/* Size hints of webview_set_size. */
typedef enum {
  WEBVIEW_HINT_NONE = 0,
  WEBVIEW_HINT_MIN = 1,
  WEBVIEW_HINT_MAX = 2,
  WEBVIEW_HINT_FIXED = 3
} webview_hint_t;

/* The WebKitWebContext that web views created from now on belong to (and
 * so where they keep their website data); NULL means WebKit's default. */
void webview_set_web_context(void* context);

/* Creates a window with a web view filling it, not yet shown. `debug`
 * enables the developer tools; `window` may name an existing GtkWindow to
 * use instead of a new one. Gives NULL on failure. */
webview_t webview_create(int debug, void* window);

void* webview_get_native_handle(webview_t w, webview_native_handle_kind_t kind);

int webview_set_title(webview_t w, const char* title);

/* Content size in points (HINT_NONE), or a minimum, maximum or fixed size. */
int webview_set_size(webview_t w, int width, int height, webview_hint_t hints);

int webview_set_html(webview_t w, const char* html);

int webview_navigate(webview_t w, const char* url);

/* Destroys the window and its web view. */
int webview_destroy(webview_t w);

#ifdef __cplusplus
}
#endif

#endif
