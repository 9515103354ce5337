// The page bridge on the toolkit side: what every web view is given, and
// the backend's answers and scripts carried into pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

typedef struct _WebKitWebView WebKitWebView;

namespace kivo {

// Gives a web view the page bridge for window `win_id`: the bootstrap and
// the app's injected script at the start of every main-frame document, and
// "CALL " lines for what any of its frames posts.
void attach_kivo_bridge(WebKitWebView* view, const std::string& win_id);

// Whether the next documents of the view learn that their window is
// frameless (and so get resize grips from the page API).
void set_page_frameless(WebKitWebView* view, bool frameless);

// Completes a page call id or a q id with the backend's answer.
void reply_to_call(webview_t w, std::string_view id, int32_t flag, std::string_view json);

void do_reply(webview_t w, std::unique_ptr<Req> req);
void do_eval_win(webview_t w, std::unique_ptr<Req> req);

// How the bridge finds pages: the windows know them, and start-up hands
// their lookups over before the first command runs.
struct PageLookup {
  // The page of a window id ("" and "main" are the first window); null when
  // there is none.
  WebKitWebView* (*by_id)(webview_t w, std::string_view win) = nullptr;
  // Every page, the first window's first.
  void (*each)(webview_t w, const std::function<void(WebKitWebView*)>& fn) = nullptr;
};
extern PageLookup g_pages;

}  // namespace kivo
