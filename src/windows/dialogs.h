// "DLG": the record, its parser, what each kind of dialog shows and what
// it answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct DlgReq : Req {
  std::string qid;
  std::string kind;
  std::vector<std::string> args;  // by position, raw
};

bool parse_dlg(std::string_view line, std::unique_ptr<Req>& out);

// What a "DLG" shows. File kinds get a chooser, the others a message box.
struct DialogPlan {
  enum Kind { OpenFile, OpenFiles, PickFolder, SaveFile, Alert, Confirm, Prompt } kind = OpenFile;
  // File choosers.
  std::string filter;     // the type filter as given ("" for none)
  std::string file_name;  // the save chooser's name field
  std::string folder;     // where a chooser starts ("" for the toolkit's choice)
  // Message boxes.
  std::string message;
  std::string detail;     // "" for none
  std::string initial;    // the prompt's field
  std::string ok_label;
  std::string cancel_label;  // "" when there is no second button
  std::string title;         // the window's title ("" for the app's name)
  bool is_file_chooser() const { return kind <= SaveFile; }
};
DialogPlan dialog_plan(std::string_view kind, const std::vector<std::string>& args,
                       std::string_view app_name);

// A dialog's outcome, as the person left it.
struct DialogResult {
  bool confirmed = false;
  std::vector<std::string> paths;  // file choosers
  std::string text;                // the prompt's field
};
// The JSON text of the answer to the page or backend.
std::string dialog_answer_json(const DialogPlan& plan, const DialogResult& result);

// The file types a filter allows: each comma piece, untrimmed, that
// `lookup` knows (it gives the type or nothing), in order and without
// repeats. None known: no filter at all.
std::vector<std::string> filter_types(
    std::string_view filter,
    const std::function<std::optional<std::string>(const std::string& ext)>& lookup);

}  // namespace kivo
