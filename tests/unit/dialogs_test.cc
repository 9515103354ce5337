/*
 * Covers dialogs from request to answer, and the setting that answers them automatically. A DLG
 * line becomes a kind with arguments, dialog_plan turns these into labels, a filter and a file
 * name, and dialog_answer_json turns the user's result into JSON by the kind of plan. The
 * automatic part maps a setting to an AutoAnswer, which then picks a button or the next step in a
 * file chooser. No window is opened; the functions get plain values and a stub for the type
 * lookup.
 */
#include <gtest/gtest.h>

#include "web/autodlg.h"
#include "windows/dialogs.h"

namespace kivo {
namespace {

// The kind ends at the first tab and the rest is split at tabs. Empty arguments are kept, because
// their position gives them meaning: here Yes has to stay third, as the OK label of a confirm.
TEST(Dialogs, Lines) {
  std::unique_ptr<Req> out;
  ASSERT_TRUE(parse_dlg("DLG q1 confirm\tSure?\t\tYes", out));
  auto& r = static_cast<DlgReq&>(*out);
  EXPECT_EQ(r.qid, "q1");
  EXPECT_EQ(r.kind, "confirm");
  EXPECT_EQ(r.args, (std::vector<std::string>{"Sure?", "", "Yes"}));
  ASSERT_TRUE(parse_dlg("DLG main:2 ", out));
  EXPECT_EQ(static_cast<DlgReq&>(*out).kind, "");
  EXPECT_TRUE(static_cast<DlgReq&>(*out).args.empty());
  ASSERT_TRUE(parse_dlg("DLG q1 alert\ta\\nb", out));  // raw
  EXPECT_EQ(static_cast<DlgReq&>(*out).args[0], "a\\nb");
  EXPECT_FALSE(parse_dlg("DLG q1", out));
}

TEST(Dialogs, Plans) {
  using P = DialogPlan;
  // The meaning of an argument depends on the kind: the second is the detail of a confirm or alert
  // but the initial text of a prompt. Empty and missing arguments get the same defaults, with the
  // application name as the message. An alert has no cancel label. A kind that is not known, or is
  // cased differently such as Open, becomes a plain file dialog.
  struct Case {
    const char* kind;
    std::vector<std::string> args;
    P::Kind want;
    const char* message;
    const char* detail;
    const char* initial;
    const char* ok;
    const char* cancel;
  } cases[] = {
      {"confirm", {}, P::Confirm, "App", "", "", "OK", "Cancel"},
      {"confirm", {"Delete?", "For good", "Delete", "Keep"}, P::Confirm, "Delete?", "For good", "",
       "Delete", "Keep"},
      {"alert", {"", "", ""}, P::Alert, "App", "", "", "OK", ""},
      {"alert", {"Done", "Saved", "Fine", "ignored"}, P::Alert, "Done", "Saved", "", "Fine", ""},
      {"prompt", {"Name?", "Ann"}, P::Prompt, "Name?", "", "Ann", "OK", "Cancel"},
      {"prompt", {"", "", "Go", "Stop"}, P::Prompt, "App", "", "", "Go", "Stop"},
      {"open", {"png"}, P::OpenFile, "", "", "", "", ""},
      {"", {}, P::OpenFile, "", "", "", "", ""},
      {"Open", {}, P::OpenFile, "", "", "", "", ""},
      {"openmulti", {"png,jpg"}, P::OpenFiles, "", "", "", "", ""},
      {"dir", {"png"}, P::PickFolder, "", "", "", "", ""},
      {"save", {"txt", "notes.txt"}, P::SaveFile, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const P p = dialog_plan(c.kind, c.args, "App");
    EXPECT_EQ(p.kind, c.want) << c.kind;
    EXPECT_EQ(p.message, c.message) << c.kind;
    EXPECT_EQ(p.detail, c.detail) << c.kind;
    EXPECT_EQ(p.initial, c.initial) << c.kind;
    EXPECT_EQ(p.ok_label, c.ok) << c.kind;
    EXPECT_EQ(p.cancel_label, c.cancel) << c.kind;
  }
  EXPECT_EQ(dialog_plan("save", {"txt", "notes.txt"}, "App").file_name, "notes.txt");
  EXPECT_EQ(dialog_plan("save", {"txt", "notes.txt"}, "App").filter, "txt");
  // A folder dialog drops the filter, and only save takes the second argument as a file name.
  EXPECT_EQ(dialog_plan("dir", {"png"}, "App").filter, "");
  EXPECT_EQ(dialog_plan("open", {"png", "x.txt"}, "App").file_name, "");
}

TEST(Dialogs, Answers) {
  using P = DialogPlan;
  // A fresh result counts as cancelled.
  const DialogResult cancelled;
  DialogResult two;
  two.confirmed = true;
  two.paths = {"/a/x.png", "/b/q\"b\\s.png"};
  DialogResult empty_text;
  empty_text.confirmed = true;
  DialogResult none_chosen;
  none_chosen.confirmed = true;
  // The rows hold references, so the results above have to live as long as the table.
  struct Case {
    P::Kind kind;
    const DialogResult& result;
    const char* want;
  } cases[] = {
      {P::Alert, cancelled, "true"},
      {P::Confirm, cancelled, "false"},
      {P::Confirm, empty_text, "true"},
      {P::Prompt, cancelled, "null"},
      {P::Prompt, empty_text, R"("")"},
      {P::OpenFile, cancelled, "null"},
      {P::OpenFile, two, R"("/a/x.png")"},
      {P::OpenFile, none_chosen, "null"},
      {P::OpenFiles, two, R"(["/a/x.png","/b/q\"b\\s.png"])"},
      {P::OpenFiles, none_chosen, "null"},
      {P::PickFolder, two, R"("/a/x.png")"},
      {P::SaveFile, cancelled, "null"},
  };
  // An alert answers true even when dismissed. A prompt keeps the empty text apart from
  // cancelling, as an empty string against null. For files, a confirmed dialog without a path is
  // null too, and kinds that take one path use the first.
  for (const auto& c : cases) {
    P p;
    p.kind = c.kind;
    EXPECT_EQ(dialog_answer_json(p, c.result), c.want) << c.kind;
  }
  P prompt;
  prompt.kind = P::Prompt;
  DialogResult typed;
  typed.confirmed = true;
  typed.text = "a\"b\nc";
  EXPECT_EQ(dialog_answer_json(prompt, typed), R"("a\"b\nc")");
}

TEST(Dialogs, TypeFilter) {
  auto lookup = [](const std::string& ext) -> std::optional<std::string> {
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "txt") return "text/plain";
    return std::nullopt;
  };
  using V = std::vector<std::string>;
  // Types the lookup does not know are dropped, and a type found twice is listed once, as with jpg
  // and jpeg. The second piece of "png, jpg" starts with a blank, so the lookup misses it. Pieces
  // are passed on in their own case, which is why PNG finds nothing here.
  struct Case {
    const char* filter;
    V want;
  } cases[] = {
      {"", {}},
      {"png", {"image/png"}},
      {"png, jpg", {"image/png"}},  // pieces are not trimmed
      {"png,jpg", {"image/png", "image/jpeg"}},
      {"jpg,jpeg,png", {"image/jpeg", "image/png"}},
      {",,txt,", {"text/plain"}},
      {"zzz,qqq", {}},  // nothing known: no filter
      {"PNG", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_types(c.filter, lookup), c.want) << c.filter;
}

// Unset and empty both mean off, and only the exact word cancel cancels. Any other text confirms,
// even 0, so 0 does not switch the feature off.
TEST(AutoDialog, Setting) {
  EXPECT_EQ(autodlg_answer(nullptr), AutoAnswer::Off);
  EXPECT_EQ(autodlg_answer(""), AutoAnswer::Off);
  EXPECT_EQ(autodlg_answer("cancel"), AutoAnswer::Cancel);
  EXPECT_EQ(autodlg_answer("Cancel"), AutoAnswer::Confirm);
  EXPECT_EQ(autodlg_answer("1"), AutoAnswer::Confirm);
  EXPECT_EQ(autodlg_answer("0"), AutoAnswer::Confirm);
}

TEST(AutoDialog, ButtonChoice) {
  // The first flag marks a cancel button, the second the default one.
  const AutoButton plain{false, false}, cancels{true, false}, dflt{false, true};
  using B = std::vector<AutoButton>;
  // The result is an index into the buttons. Cancel looks for a cancel button, then for the
  // default one, then takes the first. Confirm takes the default, and without one the first row
  // position, 0, in the case shown. There is no choice without buttons or with the setting off.
  struct Case {
    AutoAnswer answer;
    B buttons;
    std::optional<size_t> want;
  } cases[] = {
      {AutoAnswer::Cancel, {cancels, dflt}, 0},
      {AutoAnswer::Confirm, {cancels, dflt}, 1},
      {AutoAnswer::Cancel, {plain, dflt}, 1},  // no cancel button: Return
      {AutoAnswer::Cancel, {plain, plain}, 0},
      {AutoAnswer::Confirm, {plain, cancels}, 0},
      {AutoAnswer::Confirm, {}, std::nullopt},
      {AutoAnswer::Off, {dflt}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autodlg_button(c.answer, c.buttons), c.want) << static_cast<int>(c.answer);
}

// While confirming, attempts switch between Return and accepting the chooser directly: 0 and 2
// press Return, 1 accepts. If nothing can be opened, confirming would lead nowhere, so the chooser
// is cancelled at once.
TEST(AutoDialog, ChooserSteps) {
  struct Case {
    AutoAnswer answer;
    int attempt;
    bool opens_nothing;
    ChooserAction want;
  } cases[] = {
      {AutoAnswer::Cancel, 0, false, ChooserAction::Cancel},
      {AutoAnswer::Confirm, 0, false, ChooserAction::PressReturn},
      {AutoAnswer::Confirm, 1, false, ChooserAction::Accept},
      {AutoAnswer::Confirm, 2, false, ChooserAction::PressReturn},  // still loading: again
      {AutoAnswer::Confirm, 0, true, ChooserAction::Cancel},  // nothing to open
  };
  for (const auto& c : cases)
    EXPECT_EQ(autodlg_chooser_action(c.answer, c.attempt, c.opens_nothing), c.want) << c.attempt;
}

}  // namespace
}  // namespace kivo
