// Camera and microphone decisions for pages: which capture a page gets
// without being asked; and what the dialogs a page opens say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/media_rules.h"
#include "windows/dialogs.h"

namespace kivo {

// A request for the camera, the microphone or both, from a page whose
// main document has origin `origin` (and whose frame has `frame_origin`).
// Granted without a question when every device asked for is trusted for
// both origins; otherwise the user is asked.
bool capture_trusted(const std::vector<MediaRule>& rules, std::string_view origin,
                     std::string_view frame_origin, bool camera, bool microphone);

// The host of `url` ("" when it has none: a file, about:blank), without
// user, port or the brackets of an IPv6 address.
std::string url_host(std::string_view url);

// Who a page's dialog speaks for: the host of the page at `url`, or the
// app when the page has none (a local page).
std::string page_dialog_title(std::string_view url, std::string_view app_name);

// alert(), confirm() and prompt() of a page: the title as the message and
// as the window's title, the page's text below it.
enum class ScriptDialog { Alert, Confirm, Prompt };
DialogPlan script_dialog_plan(ScriptDialog kind, std::string_view title, std::string_view text,
                              std::string_view default_text);

// The question put to the person when a page that the app's rules do not
// trust asks for the camera and/or the microphone; confirming it allows.
DialogPlan capture_question(std::string_view title, std::string_view origin, bool camera,
                            bool microphone);

}  // namespace kivo
