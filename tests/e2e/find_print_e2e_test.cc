// "FIND", "STOPFIND", "PDF", "PRINT" and "RELOAD" against real pages; PDFs
// read back with poppler's tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fixture.h"

namespace kivo::test {
namespace {

// The file print backend only, and a documents folder of the test's own.
Env print_env(const std::string& dir) {
  const std::string home = dir + "/home";
  write_file(home + "/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-print-backends=file\n");
  write_file(home + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/docs\"\n");
  write_file(home + "/docs/.keep", "");
  return {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"GTK_USE_PORTAL", std::nullopt}};
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PageTools : public ::testing::Test {
 protected:
  void start(const std::string& page, const Env& extra = {}) {
    Env env = print_env(b.dir());
    for (const auto& [k, v] : extra) env[k] = v;
    ASSERT_TRUE(b.start(page_path(page), {}, env));
    ASSERT_TRUE(b.wait_page_ready());
  }
  std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds within = 20s) {
    while (auto line = b.read_line(within))
      if (line->rfind(prefix, 0) == 0) return line;
    return std::nullopt;
  }
  // What the page says `expr` is, as the JSON string of its CALL.
  std::optional<std::string> ask_page(const std::string& expr, const std::string& win = "") {
    b.send(eval("__invoke('said ' + (" + expr + "))", win));
    auto call = next("CALL " + (win.empty() ? std::string("main") : win) + ":");
    if (!call) return std::nullopt;
    size_t at = call->find("\"said ");
    if (at == std::string::npos) return std::nullopt;
    return call->substr(at + 6, call->find("\",", at) - at - 6);
  }
  Backend b;
};

TEST_F(PageTools, FindCountsAndAnswersEachRequestOnce) {
  start("find.html");
  struct Case {
    std::string fields;
    std::string want;
  } cases[] = {
      // "apple" three times in the text (once more in a script, not counted).
      {"apple", R"({"found":true,"matches":3,"activeMatch":1})"},
      {"apple", R"({"found":true,"matches":3,"activeMatch":2})"},
      {"apple\t0", R"({"found":true,"matches":3,"activeMatch":1})"},  // backwards
      {"aa", R"({"found":true,"matches":1,"activeMatch":1})"},  // "aaa": no overlap
      {"APPLE\t1\t1", R"({"found":false,"matches":0,"activeMatch":0})"},
      {"Apple\t1\t1", R"({"found":true,"matches":1,"activeMatch":1})"},
      // Only "1" turns case on; on from "Apple", the one after it.
      {"APPLE\t1\t11", R"({"found":true,"matches":3,"activeMatch":3})"},
      {"", R"({"found":false})"},
      {"zebra", R"({"found":false,"matches":0,"activeMatch":0})"},
      {"fruit", R"({"found":false,"matches":0,"activeMatch":0})"},  // script text only
  };
  // All at once: several finds in flight on one page, answered in order.
  int n = 0;
  for (const auto& c : cases) b.send("FIND q" + std::to_string(++n) + " " + c.fields);
  b.send("FIND q99");  // no space after the query id: dropped
  b.send("FIND q100 apple");
  // An empty term is answered at once, the others in their order.
  std::map<std::string, std::string> answers;
  std::vector<std::string> order;
  while (!answers.count("100")) {
    auto got = next("GOT ");
    ASSERT_TRUE(got);
    const size_t sp = got->find(' ', 4);
    const std::string q = got->substr(4, sp - 4);
    EXPECT_FALSE(answers.count(q)) << "answered twice: " << q;
    answers[q] = got->substr(sp + 1);
    order.push_back(q);
  }
  n = 0;
  for (const auto& c : cases) EXPECT_EQ(answers[std::to_string(++n)], c.want) << c.fields;
  EXPECT_FALSE(answers.count("99"));
  EXPECT_EQ(order, (std::vector<std::string>{"8", "1", "2", "3", "4", "5", "6", "7", "9", "10", "100"}));
}

TEST_F(PageTools, StopFindClearsTheSelection) {
  start("find.html");
  b.send("FIND q1 apple");
  b.send("FIND q2 apple");
  b.send("STOPFIND q3");
  for (std::string want : {"GOT 1 ", "GOT 2 ", "GOT 3 true"}) {
    auto got = next("GOT ");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->substr(0, want.size()), want);
  }
  EXPECT_EQ(ask_page("String(window.getSelection())"), "");
  EXPECT_EQ(ask_page("window.getSelection().rangeCount"), "0");
}

TEST_F(PageTools, APageCallIdSearchesThatPage) {
  start("hello.html");
  b.send("WINOPEN side\t" + page_path("find.html") + "\tSide\t600x400");
  ASSERT_TRUE(next("CALL side:1 "));  // its page came up
  b.send(eval("__invoke('ask').then(v => __invoke('resolved ' + JSON.stringify(v)))", "side"));
  auto call = next("CALL side:");
  ASSERT_TRUE(call);
  const std::string id = call->substr(5, call->find(' ', 5) - 5);
  b.send("FIND " + id + " apple");
  b.send("STOPFIND main:77");  // the first window has no such call: no answer anywhere
  auto resolved = next("CALL side:");
  ASSERT_TRUE(resolved);
  EXPECT_NE(resolved->find(R"(resolved {\"found\":true,\"matches\":3,\"activeMatch\":1})"),
            std::string::npos)
      << *resolved;
  // The q id searches the first window, where there is no apple.
  b.send("FIND q5 apple");
  EXPECT_EQ(next("GOT "), R"(GOT 5 {"found":false,"matches":0,"activeMatch":0})");
  b.send("FIND q6 apple\t1\t0");
  b.send("FIND " + id + " apple");  // pending when its page goes
  b.send("WINCLOSE side");
  b.send("FIND side:99 apple");  // gone: nobody to answer
  b.send("FIND q7 hello");
  EXPECT_EQ(next("GOT "), R"(GOT 6 {"found":false,"matches":0,"activeMatch":0})");
  EXPECT_EQ(next("GOT "), R"(GOT 7 {"found":true,"matches":1,"activeMatch":1})");
}

TEST_F(PageTools, PdfOfTheWholePage) {
  start("long.html");
  const std::string out = b.dir() + "/out dir";
  write_file(out + "/old.pdf", "not a pdf");
  b.send("PDF q1 " + out + "/old.pdf");
  auto got = next("GOT q1 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"(GOT q1 {"ok":true,"path":")" + out + R"(/old.pdf","error":null})");
  EXPECT_EQ(read_all(out + "/old.pdf").substr(0, 5), "%PDF-") << "replaced";
  const std::string info = shell_output("pdfinfo '" + out + "/old.pdf'");
  // 960 CSS pixels wide; the document is taller than one page may be.
  EXPECT_NE(info.find("Page size:       720 x 14400 pts"), std::string::npos) << info;
  const std::string text = shell_output("pdftotext '" + out + "/old.pdf' -");
  EXPECT_NE(text.find("TOPMARKER"), std::string::npos);
  EXPECT_NE(text.find("ENDMARKER"), std::string::npos);
  // Nothing of ours is left in the folder.
  EXPECT_EQ(shell_output("ls -A '" + out + "'"), "old.pdf\n");
}

TEST_F(PageTools, PdfFailures) {
  start("hello.html");
  b.send("PDF q1 " + b.dir() + "/missing/dir/x.pdf");
  b.send("PDF@nosuch q2 " + b.dir() + "/y.pdf");
  b.send("PDF q3");  // no path: dropped
  b.send("PDF@main q4 " + b.dir() + "/tab\\there.pdf");
  std::set<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto line = next("GOT ");
    ASSERT_TRUE(line);
    got.insert(*line);
  }
  EXPECT_EQ(got, (std::set<std::string>{
                     R"(GOT q1 {"ok":false,"error":"pdf write failed"})",
                     R"(GOT q2 {"ok":false,"error":"no webview"})",
                     R"(GOT q4 {"ok":true,"path":")" + b.dir() + R"(/tab\there.pdf","error":null})"}));
  EXPECT_TRUE(path_exists(b.dir() + "/tab\there.pdf"));
  const std::string info = shell_output("pdfinfo '" + b.dir() + "/tab\there.pdf'");
  EXPECT_NE(info.find("Page size:       720 x 480 pts"), std::string::npos) << info;
}

TEST_F(PageTools, ReloadStartsThePageAfresh) {
  start("hello.html");
  b.send(eval("window.mark = 'kept'"));
  EXPECT_EQ(ask_page("window.mark"), "kept");
  b.send("RELOAD");
  ASSERT_TRUE(next("CALL main:1 "));  // the new document says hello
  ASSERT_TRUE(b.wait_page_ready());
  EXPECT_EQ(ask_page("String(window.mark)"), "undefined");
}

TEST(PageToolsWindowless, ReloadReloadsEveryWindow) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"KIVOJS_NO_MAIN_WINDOW", "1"}}));
  b.send("WINOPEN a\t" + page_path("hello.html") + "\tA\t300x200");
  b.send("WINOPEN b\t" + page_path("hello.html") + "\tB\t300x200");
  std::map<std::string, int> hellos;  // by call id
  auto collect = [&](int n) {
    int seen = 0;
    for (const auto& [id, k] : hellos) seen += k;
    for (; seen < n; ++seen) {
      auto line = b.read_line();
      while (line && !(line->rfind("CALL ", 0) == 0 && line->find("client.hello") != std::string::npos))
        line = b.read_line();
      if (!line) return false;
      ++hellos[line->substr(5, line->find(' ', 5) - 5)];
    }
    return true;
  };
  ASSERT_TRUE(collect(2));
  b.send("RELOAD");
  ASSERT_TRUE(collect(4));
  EXPECT_EQ(hellos, (std::map<std::string, int>{{"a:1", 2}, {"b:1", 2}}));
}

TEST_F(PageTools, PrintDialogPrintsToAFile) {
  start("find.html", {{"XDG_DATA_HOME", b.dir() + "/data"}});
  auto main = find_window(b.launcher().pid());
  ASSERT_TRUE(main);
  b.send("PRINT");
  b.send("PRINT");  // one dialog per window
  std::optional<XWindowInfo> dlg;
  ASSERT_TRUE(poll_until([&] {
    for (const auto& w : list_windows(b.launcher().pid()))
      if (w.viewable && w.id != main->id) dlg = w;
    return dlg.has_value();
  }, 20s));
  // Commands keep running while the dialog is up.
  b.send("TITLE printing");
  EXPECT_TRUE(wait_window_titled(b.launcher().pid(), "printing"));
  EXPECT_EQ(count_windows(b.launcher().pid()), 2);
  const std::string pdf = b.dir() + "/home/docs/output.pdf";
  ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(dlg->id)));
  ASSERT_TRUE(xdotool("key Down"));
  ASSERT_TRUE(xdotool("key Return"));
  ASSERT_TRUE(poll_until([&] { return shell_output("pdftotext '" + pdf + "' - 2>/dev/null").find("apple") != std::string::npos; }, 20s))
      << shell_output("ls -R " + b.dir() + "/home");
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// The print dialog runs a loop of its own; "QUIT" and the end of the link
// still end the app while it is up.
TEST_F(PageTools, TheAppEndsWhileThePrintDialogIsUp) {
  for (bool quit : {true, false}) {
    Backend other;
    ASSERT_TRUE(other.start(page_path("hello.html"), {}, print_env(other.dir())));
    ASSERT_TRUE(other.wait_page_ready());
    other.send("PRINT");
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
