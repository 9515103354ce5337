// "DLG": every kind answered by the automatic test answer and by keys a
// person would press, the answer going to the backend or to the page that
// asked, and the commands held behind a dialog until it is answered.
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"

namespace kivo::test {
namespace {

// A private home: GTK's file chooser keeps its recent files and settings
// there, and no desktop portal answers on the test's bus.
Env dialog_env(const std::string& dir, const std::optional<std::string>& autodlg) {
  const std::string home = dir + "/home";
  write_file(home + "/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-print-backends=file\n");
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_STATE_HOME", home + "/.local/state"},
          {"GTK_USE_PORTAL", std::nullopt},
          {"KIVOJS_TEST_AUTODLG", autodlg}};
}

// Asks through the page: the page calls, the test answers that call with
// a "DLG" (or anything else) and the page reports what it got.
std::string page_ask_script() {
  return "__invoke('ask').then(v => __invoke('resolved ' + JSON.stringify(v)))";
}

class DialogTest : public ::testing::Test {
 protected:
  void start(const std::optional<std::string>& autodlg) {
    ASSERT_TRUE(b.start(page_path("hello.html"), {"Dialogs"}, dialog_env(b.dir(), autodlg)));
    ASSERT_TRUE(b.wait_page_ready());
  }
  // The next line that starts with `prefix`.
  std::optional<std::string> next(const std::string& prefix,
                                  std::chrono::milliseconds within = 20s) {
    while (auto line = b.read_line(within))
      if (line->rfind(prefix, 0) == 0) return line;
    return std::nullopt;
  }
  // The page's call id for a new "ask".
  std::string page_call() {
    b.send(eval(page_ask_script()));
    auto call = next("CALL main:");
    if (!call || call->find("\"ask\"") == std::string::npos) return "";
    return call->substr(5, call->find(' ', 5) - 5);
  }
  std::optional<std::string> page_answer() {
    auto call = next("CALL main:");
    if (!call) return std::nullopt;
    const std::string tag = "\"resolved ";
    size_t at = call->find(tag);
    if (at == std::string::npos) return std::nullopt;
    // The payload is a JSON string holding the answer's JSON text.
    std::string inner = call->substr(at + tag.size(), call->find("\",", at) - at - tag.size());
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out += inner[i];
    }
    return out;
  }
  // The dialog: a viewable window of the process other than `main` and
  // the dialogs seen before (whose windows may take a moment to go).
  std::optional<XWindowInfo> dialog_window(unsigned long main) {
    std::optional<XWindowInfo> found;
    poll_until([&] {
      for (const auto& w : list_windows(b.launcher().pid()))
        if (w.viewable && w.id != main && !seen_.count(w.id)) {
          seen_.insert(w.id);
          found = w;
          return true;
        }
      return false;
    }, 20s);
    return found;
  }
  int viewable_windows() { return count_windows(b.launcher().pid()); }
  void keys(unsigned long window, const std::string& what) {
    ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(window)));
    ASSERT_TRUE(xdotool(what));
  }
  // Presses keys until the answer comes: a chooser takes them only once it
  // has caught up with what was typed (on a slow machine the answer may
  // come after the dialog's window has gone).
  std::optional<std::string> press_until_answered(unsigned long window,
                                                  const std::vector<std::string>& what,
                                                  const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      if (xdotool("windowfocus --sync " + std::to_string(window)))
        for (const auto& w : what) xdotool(w);
      if (auto got = next(prefix, 400ms)) return got;
    }
    return next(prefix);
  }
  Backend b;
  std::set<unsigned long> seen_;
};

struct KindCase {
  std::string fields;
  std::string confirmed;  // "1"
  std::string cancelled;  // "cancel"
};

// With nothing chosen, confirming a chooser for files gives no file.
const KindCase kKinds[] = {
    {"confirm", "true", "false"},
    {"confirm\tSure?\tFor good\tYes\tNo", "true", "false"},
    {"alert\tDone", "true", "true"},
    {"prompt\tName?\tAnn", "\"Ann\"", "null"},
    {"prompt\tName?", "\"\"", "null"},
    {"prompt\tQuote?\ta\"b\\c", "\"a\\\"b\\\\c\"", "null"},
    {"open", "null", "null"},
    {"openmulti\tpng", "null", "null"},
    {"dir", "HOME", "null"},  // the folder it opens in
    {"", "null", "null"},
    {"save\ttxt\tnotes.txt", "SAVED", "null"},
};

void expect_answer(const std::string& got, const std::string& want, const std::string& what,
                   const std::string& home) {
  if (want == "HOME") {
    EXPECT_EQ(got, "\"" + home + "\"") << what;
    return;
  }
  if (want == "SAVED") {
    // The chooser's own folder (the working directory) with the given name.
    EXPECT_EQ(got.front(), '"') << what;
    EXPECT_EQ(got[1], '/') << what;
    EXPECT_TRUE(got.size() > 11 && got.compare(got.size() - 11, 11, "/notes.txt\"") == 0)
        << what << ": " << got;
    return;
  }
  EXPECT_EQ(got, want) << what;
}

TEST_F(DialogTest, EveryKindConfirmedAutomaticallyToBackendAndPage) {
  start("1");
  int n = 0;
  for (const auto& c : kKinds) {
    const std::string q = std::to_string(++n);
    b.send("DLG q" + q + " " + c.fields);
    auto got = next("GOT " + q + " ");
    ASSERT_TRUE(got) << c.fields;
    expect_answer(got->substr(5 + q.size()), c.confirmed, "q: " + c.fields, b.dir() + "/home");

    const std::string id = page_call();
    ASSERT_FALSE(id.empty());
    b.send("DLG " + id + " " + c.fields);
    auto answer = page_answer();
    ASSERT_TRUE(answer) << c.fields;
    expect_answer(*answer, c.confirmed, "page: " + c.fields, b.dir() + "/home");
  }
}

TEST_F(DialogTest, EveryKindCancelledAutomaticallyToBackendAndPage) {
  start("cancel");
  int n = 0;
  for (const auto& c : kKinds) {
    const std::string q = std::to_string(++n);
    b.send("DLG q" + q + " " + c.fields);
    auto got = next("GOT " + q + " ");
    ASSERT_TRUE(got) << c.fields;
    EXPECT_EQ(got->substr(5 + q.size()), c.cancelled) << c.fields;

    const std::string id = page_call();
    ASSERT_FALSE(id.empty());
    b.send("DLG " + id + " " + c.fields);
    auto answer = page_answer();
    ASSERT_TRUE(answer) << c.fields;
    EXPECT_EQ(*answer, c.cancelled) << c.fields;
  }
}

TEST_F(DialogTest, BadLinesAreDroppedWithoutAnAnswer) {
  start("1");
  b.send("DLG q1");        // no space after the query id
  b.send("DLG q2confirm");  // likewise
  b.send("DLG nowhere confirm");  // not an id anyone answers
  b.send("DLG q3 alert");
  auto got = next("GOT ");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "GOT 3 true");
}

// Chosen by a person: a path typed into the location field (Ctrl+L), a
// folder's files selected with Ctrl+A.
TEST_F(DialogTest, ChoosersAnswerWhatWasChosen) {
  // In the home folder, typed from "~": the field completes names in each
  // folder typed, and the home holds little else.
  const std::string dir = b.dir() + "/home/files";
  const std::string odd = dir + "/a\"b\\c.txt";
  write_file(dir + "/one.txt", "1");
  write_file(dir + "/two.txt", "2");
  write_file(odd, "odd");
  start(std::nullopt);
  auto main = find_window(b.launcher().pid());
  ASSERT_TRUE(main);

  struct Case {
    std::string fields;
    std::string typed;  // into the location field
    std::string want;
  } cases[] = {
      {"open", "~/files/one.txt", "\"" + dir + "/one.txt\""},
      {"open", "~/files/a\"b\\c.txt", "\"" + dir + "/a\\\"b\\\\c.txt\""},
      {"dir", "~/files", "\"" + dir + "\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string q = std::to_string(++n);
    b.send("DLG q" + q + " " + c.fields);
    auto dlg = dialog_window(main->id);
    ASSERT_TRUE(dlg) << c.fields;
    std::optional<std::string> got;
    choose_by_typing(dlg->id, c.typed, [&] { return bool(got = next("GOT " + q + " ", 400ms)); });
    ASSERT_TRUE(got) << c.fields << " " << q;
    EXPECT_EQ(got->substr(5 + q.size()), c.want) << c.fields;
  }
}

TEST_F(DialogTest, TwoFilesChosenInAFolder) {
  const std::string dir = b.dir() + "/home/two";
  write_file(dir + "/a.txt", "1");
  write_file(dir + "/b.txt", "2");
  start(std::nullopt);
  auto main = find_window(b.launcher().pid());
  ASSERT_TRUE(main);
  b.send("DLG q1 openmulti");
  auto dlg = dialog_window(main->id);
  ASSERT_TRUE(dlg);
  keys(dlg->id, "key ctrl+l");
  keys(dlg->id, "type ~/two/");
  keys(dlg->id, "key Return");
  // The folder is open once its files can be selected.
  auto got = press_until_answered(dlg->id, {"key ctrl+a", "key Return"}, "GOT 1 ");
  ASSERT_TRUE(got);
  const std::string a = "\"" + dir + "/a.txt\"", bb = "\"" + dir + "/b.txt\"";
  EXPECT_TRUE(*got == "GOT 1 [" + a + "," + bb + "]" || *got == "GOT 1 [" + bb + "," + a + "]")
      << *got;
}

TEST_F(DialogTest, CommandsWaitForTheAnswer) {
  start(std::nullopt);
  auto main = find_window(b.launcher().pid());
  ASSERT_TRUE(main);
  b.send("DLG q1 confirm\tFirst");
  b.send("DLG q2 alert\tSecond");
  b.send("TITLE after both");
  auto first = dialog_window(main->id);
  ASSERT_TRUE(first);
  // The second waits behind the first, and so does the title.
  EXPECT_EQ(viewable_windows(), 2);
  EXPECT_EQ(find_window(b.launcher().pid())->title, "Dialogs");
  keys(first->id, "key Escape");
  auto got = next("GOT ");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "GOT 1 false") << "Escape cancels";

  auto second = dialog_window(main->id);
  ASSERT_TRUE(second);
  keys(second->id, "key Return");
  got = next("GOT ");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "GOT 2 true");
  EXPECT_TRUE(wait_window_titled(b.launcher().pid(), "after both"));
}

TEST_F(DialogTest, PromptTakesTypedTextAndEnter) {
  start(std::nullopt);
  auto main = find_window(b.launcher().pid());
  ASSERT_TRUE(main);
  b.send("DLG q1 prompt\tName?\tAn");
  auto dlg = dialog_window(main->id);
  ASSERT_TRUE(dlg);
  keys(dlg->id, "key End");  // the field has the focus
  keys(dlg->id, "type n");
  keys(dlg->id, "key Return");
  auto got = next("GOT 1 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "GOT 1 \"Ann\"");
}

// Ending the app does not wait for a person who may never answer.
TEST_F(DialogTest, TheAppEndsDuringADialog) {
  for (bool quit : {true, false}) {
    Backend other;
    ASSERT_TRUE(other.start(page_path("hello.html"), {"Dialogs"}, dialog_env(other.dir(), std::nullopt)));
    ASSERT_TRUE(other.wait_page_ready());
    auto main = find_window(other.launcher().pid());
    ASSERT_TRUE(main);
    other.send("DLG q1 confirm");
    ASSERT_TRUE(poll_until([&] { return count_windows(other.launcher().pid()) == 2; }, 20s));
    if (quit)
      other.send("QUIT");
    else
      other.close_link();
    EXPECT_EQ(other.wait_exit(), 0) << (quit ? "QUIT" : "link closed");
  }
}

}  // namespace
}  // namespace kivo::test
