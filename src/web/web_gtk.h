// Links, popups and downloads on the toolkit side: what every web view is
// given so that its navigations follow the app's rules.
#pragma once

#include <memory>
#include <string>

#include "core/dispatch.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _GtkWidget GtkWidget;

namespace kivo {

// Navigation policy, page-load events and popups for one web view; the
// downloads of its web context the first time.
void install_web_policy(WebKitWebView* view);

// Hands a URL to the desktop's default handler for its scheme (a browser,
// a mail client). The URL is one argument of the handler, never a command
// line; without a handler, one diagnostic.
void open_externally(const std::string& url);

// Whether the backend can be asked now.
bool backend_link_up();

// "NAV" lines and the popup's window title at "finish".
void nav_event(WebKitWebView* view, const char* kind, const std::string& url,
               const std::string* error);

// The engine's request for a new web view ("create").
GtkWidget* kivo_create_webview(WebKitWebView* opener, WebKitNavigationAction* action);

// The user's downloads folder (created when missing).
std::string kivo_downloads_dir();

// Reports the downloads of this context.
void watch_downloads(WebKitWebContext* context);

void do_navr(webview_t w, std::unique_ptr<Req> req);
void do_popupr(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
