// What a page opens for the person: alert, confirm and prompt, the chooser
// of a file input, and the question when a page the app does not trust
// asks for the camera or the microphone. Answered by the automatic test
// answer or by keys a person would press.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "fixture.h"

namespace kivo::test {
namespace {

using nlohmann::json;

// A private home: GTK's file chooser keeps its recent files and settings
// there, and no desktop portal answers on the test's bus.
Env prompt_env(const std::string& dir, const std::optional<std::string>& autodlg,
               const Env& more = {}) {
  const std::string home = dir + "/home";
  write_file(home + "/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-print-backends=file\n");
  Env env{{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_STATE_HOME", home + "/.local/state"},
          {"GTK_USE_PORTAL", std::nullopt},
          {"KIVOJS_TEST_AUTODLG", autodlg}};
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

// The page's report `tag` as JSON: the page calls __invoke(tag + " " + JSON).
json report(Backend& b, const std::string& tag, std::chrono::milliseconds within = 20s) {
  while (auto line = b.read_line(within)) {
    if (line->rfind("CALL ", 0) != 0) continue;
    json call = json::parse(line->substr(line->find(' ', 5) + 1), nullptr, false);
    if (!call.is_array() || !call[0].is_string()) continue;
    const std::string text = call[0];
    if (text.rfind(tag + " ", 0) == 0) return json::parse(text.substr(tag.size() + 1), nullptr, false);
  }
  return json::value_t::discarded;
}

// Runs `expr` (a script dialog) once the page is idle, and reports what it
// gave as {"v": ...} ({} for undefined).
std::string ask(const std::string& expr) {
  return "setTimeout(() => { const v = " + expr +
         "; __invoke('answer ' + JSON.stringify({v})); }, 0)";
}

class PagePrompts : public ::testing::Test {
 protected:
  // A viewable window of the process that is not one of `known` and was
  // not seen before: the dialog.
  std::optional<XWindowInfo> new_window(const std::set<unsigned long>& known) {
    std::optional<XWindowInfo> found;
    poll_until([&] {
      for (const auto& w : list_windows(b.launcher().pid()))
        if (w.viewable && !known.count(w.id) && !seen_.count(w.id)) {
          seen_.insert(w.id);
          found = w;
          return true;
        }
      return false;
    }, 20s);
    return found;
  }
  void keys(unsigned long window, const std::string& what) {
    ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(window)));
    ASSERT_TRUE(xdotool(what));
  }
  Backend b;
  std::set<unsigned long> seen_;
};

TEST_F(PagePrompts, ScriptDialogsAnsweredAutomatically) {
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><p>site");
  struct Case {
    std::string expr;
    json confirmed, cancelled;
  } cases[] = {
      {"alert('hi')", json::object(), json::object()},
      {"confirm('sure?')", {{"v", true}}, {{"v", false}}},
      {"prompt('name?')", {{"v", ""}}, {{"v", nullptr}}},
      {"prompt('name?', 'Ann')", {{"v", "Ann"}}, {{"v", nullptr}}},
      {"prompt('quote?', 'a\"b\\\\c')", {{"v", "a\"b\\c"}}, {{"v", nullptr}}},
  };
  for (const std::string autodlg : {"1", "cancel"}) {
    for (bool web : {false, true}) {
      SCOPED_TRACE(autodlg + (web ? " web page" : " file page"));
      Backend one;
      ASSERT_TRUE(one.start(web ? site.url("/") : page_path("hello.html"), {"Prompts"},
                            prompt_env(one.dir(), autodlg)));
      ASSERT_TRUE(one.wait_page_ready());
      for (const auto& c : cases) {
        one.send(eval(ask(c.expr)));
        EXPECT_EQ(report(one, "answer"), autodlg == "1" ? c.confirmed : c.cancelled) << c.expr;
      }
      one.send("QUIT");
      EXPECT_EQ(one.wait_exit(), 0);
    }
  }
}

// Answered by a person: the dialog speaks for the page's host, or for the
// app when the page is a local file; the prompt's field has the focus.
TEST_F(PagePrompts, ScriptDialogsTitledAndAnsweredByKeys) {
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><p>site");
  struct Case {
    bool web;
    std::string expr;
    std::vector<std::string> steps;
    std::string title;
    json want;
  } cases[] = {
      {false, "alert('hi')", {"key Return"}, "Prompts", json::object()},
      {false, "confirm('sure?')", {"key Escape"}, "Prompts", {{"v", false}}},
      {true, "confirm('sure?')", {"key Return"}, "127.0.0.1", {{"v", true}}},
      {true, "prompt('name?', 'An')", {"key End", "type n", "key Return"}, "127.0.0.1",
       {{"v", "Ann"}}},
      {false, "prompt('name?')", {"key Escape"}, "Prompts", {{"v", nullptr}}},
      // The dialog's own close button cancels it.
      {true, "prompt('name?', 'An')", {"close"}, "127.0.0.1", {{"v", nullptr}}},
      {false, "confirm('sure?')", {"close"}, "Prompts", {{"v", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + (c.web ? " web page" : " file page"));
    Backend one;
    ASSERT_TRUE(one.start(c.web ? site.url("/") : page_path("hello.html"), {"Prompts"},
                          prompt_env(one.dir(), std::nullopt)));
    ASSERT_TRUE(one.wait_page_ready());
    auto main = find_window(one.launcher().pid());
    ASSERT_TRUE(main);
    one.send(eval(ask(c.expr)));
    std::optional<XWindowInfo> dlg;
    poll_until([&] {
      for (const auto& w : list_windows(one.launcher().pid()))
        if (w.viewable && w.id != main->id) dlg = w;
      return dlg.has_value();
    }, 20s);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->title, c.title);
    for (const auto& s : c.steps) {
      if (s == "close") {
        request_close(dlg->id);
        continue;
      }
      ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(dlg->id)));
      ASSERT_TRUE(xdotool(s));
    }
    EXPECT_EQ(report(one, "answer"), c.want);
    one.send("QUIT");
    EXPECT_EQ(one.wait_exit(), 0);
  }
}

// The person closes a window while its page shows an alert: the alert goes
// with it, the backend hears of the close, and the app goes on.
TEST_F(PagePrompts, WindowClosedUnderAnAlert) {
  ASSERT_TRUE(b.start(page_path("hello.html"), {"Prompts"}, prompt_env(b.dir(), std::nullopt)));
  ASSERT_TRUE(b.wait_page_ready());
  auto main = find_window(b.launcher().pid());
  ASSERT_TRUE(main);
  b.send("WINOPEN w1\t" + page_path("hello.html") + "\tOther");
  auto other = wait_window_titled(b.launcher().pid(), "Other");
  ASSERT_TRUE(other);
  b.send(eval("setTimeout(() => { alert('going'); __invoke('after'); }, 0)", "w1"));
  auto dlg = new_window({main->id, other->id});
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->title, "Prompts");
  request_close(other->id);
  std::optional<std::string> line;
  while ((line = b.read_line()) && line->rfind("WINCLOSED", 0) != 0) {
  }
  ASSERT_TRUE(line) << b.launcher().stderr_text();
  EXPECT_EQ(*line, "WINCLOSED w1");
  EXPECT_TRUE(poll_until([&] { return count_windows(b.launcher().pid()) == 1; }, 20s));
  // Commands run again: the alert no longer holds them.
  b.send(eval("__invoke('alive ' + JSON.stringify(document.title))"));
  EXPECT_EQ(report(b, "alive"), "hello");

  // Ending the app does not wait for an alert either.
  b.send(eval("setTimeout(() => alert('never answered'), 0)"));
  ASSERT_TRUE(new_window({main->id, other->id}));
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

// A page whose input fills the window: a click on the window opens it.
std::string file_input_page(const std::string& attrs) {
  return "<!doctype html><title>files</title><style>html,body{margin:0;height:100%}"
         "input{display:block;width:100%;height:100%}</style>"
         "<input type=file " + attrs + " id=f><script>"
         "f.addEventListener('change', () => __invoke('files ' + "
         "JSON.stringify([...f.files].map(x => x.name).sort())));"
         "f.addEventListener('cancel', () => __invoke('files ' + JSON.stringify('cancelled')));"
         "</script>";
}

void click_middle(const XWindowInfo& w) {
  xdotool("mousemove " + std::to_string(w.x + w.width / 2) + " " +
          std::to_string(w.y + w.height / 2));
  xdotool("click 1");
}

TEST_F(PagePrompts, FileInputChosenByKeysOrCancelled) {
  const std::string dir = b.dir() + "/home/files";  // typed from "~"
  write_file(dir + "/one.txt", "1");
  write_file(dir + "/two.txt", "2");
  write_file(dir + "/pic.png", "3");
  write_file(b.dir() + "/page.html", file_input_page(""));
  ASSERT_TRUE(b.start(b.dir() + "/page.html", {"Prompts"}, prompt_env(b.dir(), std::nullopt)));
  ASSERT_TRUE(b.wait_page_ready());
  auto main = find_window(b.launcher().pid());
  ASSERT_TRUE(main);

  // Cancelled first: the page gets no file, and a later choice is the
  // first change it sees.
  click_middle(*main);
  auto dlg = new_window({main->id});
  ASSERT_TRUE(dlg);
  keys(dlg->id, "key Escape");
  EXPECT_TRUE(poll_until([&] { return count_windows(b.launcher().pid()) == 1; }, 20s));

  click_middle(*main);
  dlg = new_window({main->id});
  ASSERT_TRUE(dlg);
  json got;
  choose_by_typing(dlg->id, "~/files/two.txt", [&] {
    got = report(b, "files", 400ms);
    if (got == "cancelled") got = nullptr;  // the cancel's own event, when WebKit sends one
    return !got.is_null() && !got.is_discarded();
  });
  EXPECT_EQ(got, json({"two.txt"}));
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

// Several files at once, and only those of the types the input accepts.
TEST_F(PagePrompts, FileInputTakesSeveralOfItsTypes) {
  const std::string dir = b.dir() + "/home/files";  // typed from "~"
  write_file(dir + "/one.txt", "1");
  write_file(dir + "/two.txt", "2");
  write_file(dir + "/pic.png", "3");
  write_file(b.dir() + "/page.html", file_input_page("multiple accept=\"text/plain\""));
  ASSERT_TRUE(b.start(b.dir() + "/page.html", {"Prompts"}, prompt_env(b.dir(), std::nullopt)));
  ASSERT_TRUE(b.wait_page_ready());
  auto main = find_window(b.launcher().pid());
  ASSERT_TRUE(main);
  // The chooser lists a folder's files as they come: "select all" before
  // the second one is listed takes only the first. A person would try
  // again; so does the test, and never sees a file of another type.
  json got;
  for (int attempt = 1; attempt <= 5 && got != json({"one.txt", "two.txt"}); ++attempt) {
    click_middle(*main);
    auto dlg = new_window({main->id});
    ASSERT_TRUE(dlg);
    keys(dlg->id, "key ctrl+l");
    keys(dlg->id, "type ~/files/");
    keys(dlg->id, "key Return");
    std::this_thread::sleep_for(attempt * 400ms);  // time for the folder to be listed
    got = nullptr;
    for (int i = 0; i < 50 && (got.is_null() || got.is_discarded()); ++i) {
      if (xdotool("windowfocus --sync " + std::to_string(dlg->id))) {
        xdotool("key ctrl+a");
        xdotool("key Return");
      }
      got = report(b, "files", 400ms);
    }
    ASSERT_TRUE(got.is_array()) << got.dump();
    for (const auto& f : got) EXPECT_NE(f, "pic.png");
    if (got != json({"one.txt", "two.txt"})) {
      EXPECT_TRUE(poll_until([&] { return count_windows(b.launcher().pid()) == 1; }, 20s));
    }
  }
  EXPECT_EQ(got, json({"one.txt", "two.txt"}));
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

// The page asks for `constraints`; its report: the kinds of the tracks it
// got, or the error's name.
std::string capture_script(const std::string& constraints) {
  return "navigator.mediaDevices.getUserMedia(" + constraints + ").then("
         " s => { const kinds = s.getTracks().map(t => t.kind).sort();"
         "        s.getTracks().forEach(t => t.stop());"
         "        __invoke('capture ' + JSON.stringify({kinds})); },"
         " e => __invoke('capture ' + JSON.stringify({error: e.name})))";
}

// Pages the rules do not trust get the devices only when the person says
// so; trusted ones are not asked (a cancelling answer changes nothing).
TEST_F(PagePrompts, CaptureAskedOfUntrustedPages) {
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><p>site");
  const std::string web = "http://127.0.0.1:" + std::to_string(site.port());
  const std::string both = "{audio: true, video: true}";
  const json denied = {{"error", "NotAllowedError"}};
  struct Case {
    const char* what;
    bool file_page;
    std::optional<std::string> rules;
    std::string autodlg;
    std::string constraints;
    json want;
  } cases[] = {
      {"file page, not asked", true, std::nullopt, "cancel", both, {{"kinds", {"audio", "video"}}}},
      {"web page, cancelled", false, std::nullopt, "cancel", "{audio: true}", denied},
      {"web page, allowed", false, std::nullopt, "1", "{audio: true}", {{"kinds", {"audio"}}}},
      {"web page, both allowed", false, std::nullopt, "1", both, {{"kinds", {"audio", "video"}}}},
      {"web page, one rule of two, cancelled", false, "camera " + web, "cancel", both, denied},
      {"web page, both rules, not asked", false, "camera " + web + "\nmicrophone " + web, "cancel",
       both, {{"kinds", {"audio", "video"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Backend one;
    ASSERT_TRUE(one.start(c.file_page ? page_path("hello.html") : site.url("/"), {"Prompts"},
                          prompt_env(one.dir(), c.autodlg,
                                     {{"KIVOJS_MEDIA_ORIGINS", c.rules},
                                      {"KIVOJS_TEST_MOCK_CAPTURE", "1"}})));
    ASSERT_TRUE(one.wait_page_ready());
    one.send(eval(capture_script(c.constraints)));
    EXPECT_EQ(report(one, "capture"), c.want);
    one.send("QUIT");
    EXPECT_EQ(one.wait_exit(), 0);
  }
}

// A question a person answers: the window says who asks.
TEST_F(PagePrompts, CaptureQuestionAnsweredByKeys) {
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><p>site");
  for (const char* key : {"Escape", "Return"}) {
    SCOPED_TRACE(key);
    Backend one;
    ASSERT_TRUE(one.start(site.url("/"), {"Prompts"},
                          prompt_env(one.dir(), std::nullopt, {{"KIVOJS_TEST_MOCK_CAPTURE", "1"}})));
    ASSERT_TRUE(one.wait_page_ready());
    auto main = find_window(one.launcher().pid());
    ASSERT_TRUE(main);
    one.send(eval(capture_script("{video: true}")));
    std::optional<XWindowInfo> dlg;
    poll_until([&] {
      for (const auto& w : list_windows(one.launcher().pid()))
        if (w.viewable && w.id != main->id) dlg = w;
      return dlg.has_value();
    }, 20s);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->title, "127.0.0.1");
    ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(dlg->id)));
    ASSERT_TRUE(xdotool(std::string("key ") + key));
    const json want = std::string(key) == "Return" ? json{{"kinds", {"video"}}}
                                                   : json{{"error", "NotAllowedError"}};
    EXPECT_EQ(report(one, "capture"), want);
    one.send("QUIT");
    EXPECT_EQ(one.wait_exit(), 0);
  }
}

// Without a device there is nothing to give: refused, and no question (a
// question would wait for a person who never comes).
TEST_F(PagePrompts, NoDeviceNoQuestion) {
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><p>site");
  ASSERT_TRUE(b.start(site.url("/"), {"Prompts"},
                      prompt_env(b.dir(), std::nullopt, {{"KIVOJS_TEST_MOCK_CAPTURE", std::nullopt}})));
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval(capture_script("{audio: true}")));
  json r = report(b, "capture");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(count_windows(b.launcher().pid()), 1);
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace
}  // namespace kivo::test
