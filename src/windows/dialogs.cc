/*
 * Turns a dialog command into a request, the request's kind and arguments into a plan with its
 * defaults filled in, and the plan with the person's outcome into JSON. The toolkit side sits
 * between the last two steps: it shows the plan and brings back a DialogResult. The functions
 * share no state, and the plan's kind decides both what is shown and what form the answer takes.
 */
#include "windows/dialogs.h"

#include <algorithm>

#include "core/wire.h"

namespace kivo {

// The line must hold at least the four characters skipped here, as substr throws on a shorter one.
// If "q7 alert", a tab and "Hi" follow, qid is q7, kind is alert and args holds just "Hi". On
// failure `out` is left as it was.
bool parse_dlg(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view rest = line.substr(4);
  size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<DlgReq>();
  r->qid = rest.substr(0, sp);
  std::vector<std::string> f = split_tabs(rest.substr(sp + 1));
  r->kind = std::move(f[0]);
  r->args.assign(std::make_move_iterator(f.begin() + 1), std::make_move_iterator(f.end()));
  out = std::move(r);
  return true;
}

DialogPlan dialog_plan(std::string_view kind, const std::vector<std::string>& args,
                       std::string_view app_name) {
  // A missing argument reads as an empty one, so callers may leave off trailing arguments.
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  auto or_else = [](std::string s, std::string_view fallback) {
    return s.empty() ? std::string(fallback) : s;
  };
  DialogPlan p;
  if (kind == "alert" || kind == "confirm" || kind == "prompt") {
    p.kind = kind == "alert" ? DialogPlan::Alert
             : kind == "confirm" ? DialogPlan::Confirm
                                 : DialogPlan::Prompt;
    p.message = or_else(arg(0), app_name);
    if (p.kind == DialogPlan::Prompt)
      p.initial = arg(1);
    else
      p.detail = arg(1);
    p.ok_label = or_else(arg(2), "OK");
    if (p.kind != DialogPlan::Alert) p.cancel_label = or_else(arg(3), "Cancel");
    return p;
  }
  if (kind == "dir") {
    p.kind = DialogPlan::PickFolder;
    return p;
  }
  // A kind that matches no name, here or above, ends up as a single-file chooser.
  p.kind = kind == "openmulti" ? DialogPlan::OpenFiles
           : kind == "save"    ? DialogPlan::SaveFile
                               : DialogPlan::OpenFile;
  p.filter = arg(0);
  if (p.kind == DialogPlan::SaveFile) p.file_name = arg(1);
  return p;
}

std::string dialog_answer_json(const DialogPlan& plan, const DialogResult& result) {
  switch (plan.kind) {
    case DialogPlan::Alert: return "true";
    case DialogPlan::Confirm: return result.confirmed ? "true" : "false";
    case DialogPlan::Prompt: return result.confirmed ? json_escape(result.text) : "null";
    // An array even for one path, so one chosen file gives ["/a"], not "/a".
    case DialogPlan::OpenFiles: {
      if (!result.confirmed || result.paths.empty()) return "null";
      std::string out = "[";
      for (size_t i = 0; i < result.paths.size(); ++i) {
        if (i) out += ',';
        json_escape_append(out, result.paths[i]);
      }
      return out + "]";
    }
    case DialogPlan::OpenFile:
    case DialogPlan::PickFolder:
    case DialogPlan::SaveFile:
      if (!result.confirmed || result.paths.empty()) return "null";
      return json_escape(result.paths.front());
  }
  return "null";
}

std::vector<std::string> filter_types(
    std::string_view filter,
    const std::function<std::optional<std::string>(const std::string& ext)>& lookup) {
  std::vector<std::string> types;
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    const std::string piece(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    if (piece.empty()) continue;
    // Two extensions with the same type, as jpg and jpeg may be, add it once.
    if (auto t = lookup(piece); t && std::find(types.begin(), types.end(), *t) == types.end())
      types.push_back(*t);
  }
  return types;
}

}  // namespace kivo
