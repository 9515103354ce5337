// State queries and the clipboard on GTK/X11: handlers, and what the
// query and clipboard files share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/dispatch.h"
#include "services/state_query.h"

namespace kivo {

void do_get(webview_t w, std::unique_ptr<Req> req);        // "GET "
void do_clip_write(webview_t w, std::unique_ptr<Req> req); // "CLIPWRITE "
void do_clip_watch(webview_t w, std::unique_ptr<Req> req); // "CLIPWATCH "

// Removes the clipboard's snapshot directory; the process is ending.
void clipboard_at_exit();

// --- shared between the services files -------------------------------------

// How long a reply waits for another process (a clipboard owner, a D-Bus
// service) before what has not come counts as absent.
inline constexpr unsigned kReplyDeadlineMs = 1000;

// A "GET" whose answer waits on other processes. Commands stay held from
// its start until its reply is written, so later commands (and their
// replies) wait behind it while the UI loop runs; the reply goes out when
// every part has come in or at the deadline, whichever is first. Parts that
// come later find it answered and only let go of it.
struct AsyncReply {
  std::string qid;
  std::function<std::string(bool timed_out)> build;
  int outstanding = 0;
  bool done = false;
  unsigned timer = 0;
};
using AsyncRef = std::shared_ptr<AsyncReply>;

// Holds the commands and starts the deadline; `build` makes the reply text.
AsyncRef async_reply_start(const std::string& qid,
                           std::function<std::string(bool timed_out)> build);
// One more part is on its way / has come in.
void async_part_begin(const AsyncRef& r);
void async_part_end(const AsyncRef& r);
// Answers now if no part is still on its way (call after starting them all).
void async_settle(const AsyncRef& r);

// The platform's app behind the active window; nothing without an active
// window or its process id.
std::optional<AppFacts> frontmost_app();
// This process as an app.
AppFacts this_app();

// The clipboard keys of a query ("clipboard", "clipboard:count").
void clipboard_get(const std::string& qid, bool count_only);
// "selectedtext": the PRIMARY selection's text.
void selected_text_get(const std::string& qid);

}  // namespace kivo
