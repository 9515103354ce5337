/*
 * Decides whether a capture request needs a question, and words the dialogs a page opens; nothing
 * here shows a window or keeps state. The GTK handlers turn the page's URL into a title through
 * page_dialog_title, then pass it to script_dialog_plan or capture_question and run the returned
 * plan. For capture, capture_trusted comes first, and the question is put only when it returns
 * false.
 */
#include "web/page_prompts.h"

namespace kivo {

bool capture_trusted(const std::vector<MediaRule>& rules, std::string_view origin,
                     std::string_view frame_origin, bool camera, bool microphone) {
  // With neither device asked for, both halves of the last return would hold, so the request would
  // count as trusted.
  if (!camera && !microphone) return false;
  auto trusted = [&](std::string_view capability) {
    return media_trusted(rules, capability, origin) &&
           media_trusted(rules, capability, frame_origin);
  };
  return (!camera || trusted("camera")) && (!microphone || trusted("microphone"));
}

std::string url_host(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  // The scheme is letters, digits, "+", "-" and "." only; anything else
  // before "://" means the "://" belongs to a path or a query.
  for (char c : url.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return "";
  }
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    // Colons inside the brackets belong to the address, so this case returns before the port is
    // cut: [::1]:8080 gives ::1.
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

std::string page_dialog_title(std::string_view url, std::string_view app_name) {
  std::string host = url_host(url);
  return host.empty() ? std::string(app_name) : host;
}

DialogPlan script_dialog_plan(ScriptDialog kind, std::string_view title, std::string_view text,
                              std::string_view default_text) {
  DialogPlan p;
  p.kind = kind == ScriptDialog::Alert     ? DialogPlan::Alert
           : kind == ScriptDialog::Confirm ? DialogPlan::Confirm
                                           : DialogPlan::Prompt;
  p.title = title;
  p.message = title;
  p.detail = text;
  p.ok_label = "OK";
  if (kind != ScriptDialog::Alert) p.cancel_label = "Cancel";
  if (kind == ScriptDialog::Prompt) p.initial = default_text;
  return p;
}

DialogPlan capture_question(std::string_view title, std::string_view origin, bool camera,
                            bool microphone) {
  DialogPlan p;
  p.kind = DialogPlan::Confirm;
  p.title = title;
  p.message = title;
  const char* what = camera && microphone ? "your camera and microphone"
                     : camera             ? "your camera"
                                          : "your microphone";
  // The title may be just a host or the app's name; this line carries the origin that
  // capture_trusted judged.
  p.detail = std::string(origin) + " wants to use " + what + ".";
  p.ok_label = "Allow";
  p.cancel_label = "Don't Allow";
  return p;
}

}  // namespace kivo
