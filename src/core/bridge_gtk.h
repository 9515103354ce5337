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

// Scripts for pages ("EVAL" and the answers of "RET") that the UI thread
// finds queued are gathered per page and handed over in order. A page has
// at most 16 MiB of evaluations it has not finished; what arrives for
// it meanwhile waits here, and the UI thread stops taking commands while a
// page is that far behind, so a flood waits in the launcher's queue (and,
// past its high-water mark, on the socket) instead of in the engine. A
// page that finishes nothing for a second is taken as stuck and no longer
// holds anything up.
//
// Takes the task when it is a page script (or an answer to a backend
// query, which is written at once) and gives true; gives false for any
// other task.
bool gather_page_script(webview_t w, Handler handler, std::unique_ptr<Req>& req);
// Sends what has been gathered, as far as each page is ready for it.
void flush_page_scripts();
// Whether every script gathered so far is in its page's hands, nothing of
// it held back: a command that may change a page (navigate, close it)
// waits for this so the scripts sent before it run before it.
bool page_scripts_settled();
// Whether a page has a whole evaluation's worth of scripts waiting behind
// one it has not finished: gathering more would only grow this queue, so
// the UI thread leaves the rest of the commands queued until it finishes.
bool page_scripts_backlogged();
// Called on the UI thread whenever a page finished an evaluation, so
// page_scripts_settled() or page_scripts_backlogged() may have changed.
void set_page_scripts_progress_hook(void (*hook)());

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
