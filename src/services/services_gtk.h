// State queries and the clipboard on GTK/X11: handlers, and what the
// query and clipboard files share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// The launcher's own temporary directory (0700, made on first use; empty
// when it cannot be made): a predictable name in the shared temporary
// directory could be planted. UI thread.
const std::string& private_tmp_dir();
// Writes a file there (0600) by rename, so a reader never sees half of it.
bool write_private_file(const std::string& path, std::string_view bytes);

// The displays, the primary first, as "GET screens" lists them.
std::vector<ScreenFacts> screen_list();

// A display's rectangle in device pixels (root window coordinates), by the
// id "GET screens" gives (0: the first); or why there is none.
struct DeviceRect {
  int x = 0, y = 0, w = 0, h = 0;
};
inline constexpr const char* kNoShareableContent =
    "no shareable content (screen-recording permission?)";
bool x11_display_present();
std::variant<DeviceRect, std::string> display_device_rect(int64_t display);
// One pixel of the root window, red, green, blue in 0..255.
std::optional<std::array<int, 3>> root_pixel(int x, int y);

// A thumbnail of a file fitted into a box of `box` pixels, made by the
// helper process: `done` gets the PNG's bytes, or an empty string and why.
// UI thread; `done` is called there, once.
using ThumbDone = std::function<void(const std::string& png, const std::string& error)>;
void make_thumbnail(const std::string& path, int box, ThumbDone done);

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
