// Links follow the app's rules: web pages are asked about, other schemes go
// to the desktop only when the backend says so, and page loads are told.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "web_policy.h"

namespace kivo::test {
namespace {

std::string file_url(const std::string& path) { return "file://" + path; }

struct Started {
  TestDesktop desktop;
  HttpProbe http;
  Backend b;
};

// A launcher on `page` (hello.html unless given) with its page ready.
bool start(Started& s, const Env& more = {}, const std::string& page = page_path("hello.html")) {
  s.b.listen_for("NAV ");
  if (!s.b.start(page, {}, s.desktop.env(more))) return false;
  return s.b.wait_page_ready().has_value();
}

// A page that navigates, then the answer; what the backend and the desktop
// see afterwards. A second navigation, always allowed, marks the point by
// which the first one's events would have come.
TEST(Navigation, TopLevelWebPagesFollowTheAnswer) {
  struct Case {
    const char* answer;  // nullptr: no answer at all
    bool loads;
    bool opened;
  } cases[] = {
      {"deny", false, false},
      {"external", false, true},
      {"sure", true, false},
      {nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "no answer");
    Started s;
    s.http.serve("/first", "<title>first</title>first");
    s.http.serve("/second", "<title>second</title>second");
    ASSERT_TRUE(start(s));
    const std::string first = s.http.url("/first");
    s.b.send(eval("location.href = '" + first + "'"));
    // Every line from here on: the refused page must show up in none.
    std::vector<std::string> all;
    auto read_until = [&](const std::function<bool(const std::string&)>& pred) {
      auto more = lines_until(s.b, pred);
      all.insert(all.end(), more.begin(), more.end());
      return more;
    };
    auto lines = read_until(starts_with_and_has("NAVQ "));
    ASSERT_TRUE(matched(lines, starts_with_and_has("NAVQ ")));
    // The first question of the run, from the first window, for the page.
    EXPECT_EQ(lines.back(), "NAVQ n1 main\t" + first + "\tmain");
    // Its "start" waits for the answer.
    EXPECT_FALSE(find_line(all, "NAV ", first));
    if (c.answer) s.b.send(std::string("NAVR n1 ") + c.answer);
    if (c.loads) {
      lines = read_until(starts_with_and_has("NAV ", "\"finish\""));
      ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "\"finish\"")));
      // "start" names the new page, not the one the link was on.
      EXPECT_TRUE(find_line(lines, "NAV ", "\"start\",\"url\":\"" + first + "\""));
      EXPECT_TRUE(find_line(lines, "NAV ", "\"commit\",\"url\":\"" + first + "\""));
      EXPECT_EQ(lines.back(), "NAV {\"window\":\"main\",\"kind\":\"finish\",\"url\":\"" + first + "\"}");
    }
    const std::string second = s.http.url("/second");
    s.b.send(eval("location.href = '" + second + "'"));
    lines = read_until(starts_with_and_has("NAVQ "));
    ASSERT_TRUE(matched(lines, starts_with_and_has("NAVQ ")));
    EXPECT_EQ(lines.back(), "NAVQ n2 main\t" + second + "\tmain");
    s.b.send("NAVR n2 allow");
    lines = read_until(starts_with_and_has("NAV ", "\"commit\""));
    ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "\"commit\",\"url\":\"" + second)));
    // Neither a "start" nor anything after it for a refused page.
    if (!c.loads) EXPECT_FALSE(find_line(all, "NAV ", first));
    if (c.opened) {
      EXPECT_TRUE(s.desktop.wait_opened(first));
    } else {
      for (const auto& u : s.desktop.opened()) EXPECT_NE(u, first);
    }
  }
}

// Another scheme is never loaded by the page; the desktop gets it only when
// the backend says "external". Without an answer, nothing opens.
TEST(Navigation, OtherSchemesGoToTheDesktopOnlyWhenTold) {
  struct Case {
    const char* url;
    const char* answer;
    bool opened;
    bool no_handler = false;  // the desktop has none: one diagnostic
  } cases[] = {
      {"mailto:someone@example.com", "external", true},
      {"mailto:someone@example.com", nullptr, false},
      {"kivotest:open?item=1", "external", true},
      {"kivotest:open?item=1", "allow", false},
      {"nohandler:x", "external", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + (c.answer ? c.answer : "no answer"));
    Started s;
    ASSERT_TRUE(start(s));
    s.b.send(eval(std::string("location.href = '") + c.url + "'"));
    auto lines = lines_until(s.b, starts_with_and_has("NAVQ "));
    ASSERT_TRUE(matched(lines, starts_with_and_has("NAVQ ")));
    EXPECT_EQ(lines.back(), std::string("NAVQ n1 main\t") + c.url + "\tmain");
    if (c.answer) s.b.send(std::string("NAVR n1 ") + c.answer);
    // A page's new window goes to the desktop too: once it is there, an
    // earlier hand-over would be too.
    const std::string mark = "http://example.invalid/mark";
    auto seen = click_page(s.b, "window.open('" + mark + "');");
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(next_line(s.b, seen, starts_with_and_has("POPUPQ p1 ")));
    s.b.send("POPUPR p1 external");
    ASSERT_TRUE(s.desktop.wait_opened(mark)) << s.b.launcher().stderr_text();
    bool opened = false;
    for (const auto& u : s.desktop.opened()) opened |= u == c.url;
    EXPECT_EQ(opened, c.opened);
    if (c.no_handler) {
      const std::string want = std::string("launcher: cannot open ") + c.url + ": ";
      EXPECT_TRUE(poll_until([&] {
        return s.b.launcher().stderr_text().find(want) != std::string::npos;
      }, 15s)) << s.b.launcher().stderr_text();
    }
    // The page itself stayed where it was.
    s.b.send("EVAL __invoke('at:' + location.protocol)");
    auto at = lines_until(s.b, starts_with_and_has("CALL ", "at:"));
    ASSERT_TRUE(matched(at, starts_with_and_has("CALL ", "at:file:")));
  }
}

// Frames load without a question: only the page itself is asked about.
TEST(Navigation, FramesAreNotAsked) {
  Started s;
  s.http.serve("/frame", "<title>frame</title>in a frame");
  const std::string dir = s.desktop.root() + "/pages";
  write_file(dir + "/inner.html", "<title>inner</title>inner");
  write_file(dir + "/framed.html",
             "<!doctype html><title>framed</title>"
             "<iframe src='" + s.http.url("/frame") + "'></iframe>"
             "<iframe src='inner.html'></iframe>"
             "<iframe src='data:text/html,data%20frame'></iframe>"
             "<iframe src='about:blank'></iframe>");
  s.b.listen_for("NAV ");
  ASSERT_TRUE(s.b.start(dir + "/framed.html", {}, s.desktop.env()));
  // "finish" waits for every frame.
  auto lines = lines_until(s.b, starts_with_and_has("NAV ", "\"finish\""));
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "\"finish\"")));
  EXPECT_TRUE(s.http.wait_request("/frame", 1s));
  EXPECT_FALSE(find_line(lines, "NAVQ "));
  // The frames' loads are not the page's: one start, commit and finish.
  int navs = 0;
  for (const auto& l : lines) navs += l.rfind("NAV ", 0) == 0;
  EXPECT_EQ(navs, 3);
}

// Questions are numbered across windows; an answer after the deadline
// changes nothing.
TEST(Navigation, QuestionsAreNumberedAcrossWindowsAndLateAnswersIgnored) {
  Started s;
  s.http.serve("/a", "<title>a</title>a");
  s.http.serve("/b", "<title>b</title>b");
  ASSERT_TRUE(start(s));
  s.b.send("WINOPEN w2\t" + page_path("hello.html"));
  ASSERT_TRUE(matched(lines_until(s.b, starts_with_and_has("NAV ", "\"w2\",\"kind\":\"finish\"")),
                      starts_with_and_has("NAV ", "\"finish\"")));
  s.b.send(eval("location.href = '" + s.http.url("/a") + "'"));
  auto lines = lines_until(s.b, starts_with_and_has("NAVQ "));
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAVQ ")));
  EXPECT_EQ(lines.back(), "NAVQ n1 main\t" + s.http.url("/a") + "\tmain");
  // No answer: the page loads by the default, then the late answer comes.
  lines = lines_until(s.b, starts_with_and_has("NAV ", "\"finish\",\"url\":\"" + s.http.url("/a")));
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "finish")));
  s.b.send("NAVR n1 deny");
  s.b.send("NAVR n1");        // no decision: dropped
  s.b.send("NAVR n99 deny");  // never asked
  s.b.send(eval("location.href = '" + s.http.url("/b") + "'", "w2"));
  lines = lines_until(s.b, starts_with_and_has("NAVQ "));
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAVQ ")));
  EXPECT_EQ(lines.back(), "NAVQ n2 w2\t" + s.http.url("/b") + "\tmain");
  s.b.send("NAVR n2 allow");
  lines = lines_until(s.b, starts_with_and_has("NAV ", "\"w2\",\"kind\":\"finish\""));
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "finish")));
  // The first window is still on /a.
  s.b.send("EVAL __invoke('at:' + location.pathname)");
  auto at = lines_until(s.b, starts_with_and_has("CALL ", "at:"));
  ASSERT_TRUE(matched(at, starts_with_and_has("CALL ", "at:/a")));
}

// Page loads are told for web, file and blank pages; blob pages stay
// quiet; failures name the URL and the reason.
TEST(Navigation, LoadEvents) {
  Started s;
  s.http.serve("/page", "<title>page</title>page");
  ASSERT_TRUE(start(s, {}, page_path("hello.html")));
  auto nav_to = [&](const std::string& url) { s.b.send(eval("location.href = '" + url + "'")); };
  auto expect_kinds = [&](const std::string& url, const std::vector<std::string>& kinds) {
    std::vector<std::string> lines;
    for (const auto& k : kinds) {
      const std::string want =
          "NAV {\"window\":\"main\",\"kind\":\"" + k + "\",\"url\":\"" + url + "\"}";
      auto more = lines_until(s.b, [&](const std::string& l) {
        if (l.rfind("NAVQ ", 0) == 0) s.b.send("NAVR " + l.substr(5, l.find(' ', 5) - 5) + " allow");
        return l == want;
      });
      EXPECT_TRUE(matched(more, [&](const std::string& l) { return l == want; })) << want;
      lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
  };
  const std::string file = file_url(page_path("hello.html")) + "?again";
  nav_to(file);
  expect_kinds(file, {"start", "commit", "finish"});
  nav_to(s.http.url("/page"));
  expect_kinds(s.http.url("/page"), {"start", "commit", "finish"});
  // Data and blob pages: nothing, up to the next page's events.
  // Asks the page where it is until it says `protocol`.
  auto wait_at = [&](const std::string& protocol) {
    std::vector<std::string> seen;
    return poll_until([&] {
      s.b.send("EVAL __invoke('at:' + location.protocol)");
      auto more = lines_until(s.b, starts_with_and_has("CALL ", "at:"), 500ms);
      seen.insert(seen.end(), more.begin(), more.end());
      return matched(more, starts_with_and_has("CALL ", "at:" + protocol));
    }, 20s);
  };
  s.b.send(eval("location.href = URL.createObjectURL(new Blob(['<title>b</title>blob'], "
                "{type: 'text/html'}))"));
  ASSERT_TRUE(wait_at("blob:"));
  nav_to("about:blank");
  auto lines = expect_kinds("about:blank", {"start", "commit", "finish"});
  // (The engine refuses a page's own top-level navigation to a data URL;
  // data frames are in FramesAreNotAsked.)
  nav_to(s.http.url("/page"));
  auto more = expect_kinds(s.http.url("/page"), {"start", "commit", "finish"});
  lines.insert(lines.end(), more.begin(), more.end());
  for (const auto& l : lines) {
    if (l.rfind("NAV ", 0) != 0) continue;
    EXPECT_EQ(l.find("data:"), std::string::npos) << l;
    EXPECT_EQ(l.find("blob:"), std::string::npos) << l;
  }

  // A port nobody listens on: the load fails with its URL and a reason.
  std::string closed;
  {
    HttpProbe gone;  // a port that was free a moment ago, closed again
    closed = gone.url("/nothing");
  }
  nav_to(closed);
  lines = lines_until(s.b, [&](const std::string& l) {
    if (l.rfind("NAVQ ", 0) == 0) s.b.send("NAVR " + l.substr(5, l.find(' ', 5) - 5) + " allow");
    return l.rfind("NAV ", 0) == 0 && l.find("\"fail\"") != std::string::npos;
  });
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "\"fail\"")));
  EXPECT_TRUE(find_line(lines, "NAV ", "\"start\",\"url\":\"" + closed + "\""));
  EXPECT_EQ(lines.back().rfind("NAV {\"window\":\"main\",\"kind\":\"fail\",\"url\":\"" + closed +
                                   "\",\"error\":\"",
                               0),
            0u)
      << lines.back();
  EXPECT_EQ(lines.back().find("\"error\":\"\""), std::string::npos) << lines.back();
}

// A load cut short by the next one is no failure.
TEST(Navigation, CancelledLoadIsNoFailure) {
  Started s;
  HttpProbe::Route slow;
  slow.body = std::string(2000, 'x');
  slow.pieces = 20;
  slow.pause_ms = 200;
  s.http.serve("/slow", slow);
  s.http.serve("/next", "<title>next</title>next");
  ASSERT_TRUE(start(s));
  auto answer_all = [&](const std::string& l) {
    if (l.rfind("NAVQ ", 0) == 0) s.b.send("NAVR " + l.substr(5, l.find(' ', 5) - 5) + " allow");
  };
  s.b.send(eval("location.href = '" + s.http.url("/slow") + "'"));
  auto lines = lines_until(s.b, [&](const std::string& l) {
    answer_all(l);
    return l.rfind("NAV ", 0) == 0 && l.find("\"commit\"") != std::string::npos;
  });
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "commit")));
  // The slow page has begun; a stop cancels the rest of it.
  s.b.send("EVAL window.stop(); location.href = '" + s.http.url("/next") + "'");
  lines = lines_until(s.b, [&](const std::string& l) {
    answer_all(l);
    return l.rfind("NAV ", 0) == 0 && l.find("\"finish\",\"url\":\"" + s.http.url("/next")) != std::string::npos;
  });
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "finish")));
  EXPECT_FALSE(find_line(lines, "NAV ", "\"fail\""));
}

// The page's content process ending is told as a crash of its page.
TEST(Navigation, WebProcessEndingIsACrash) {
  Started s;
  ASSERT_TRUE(start(s));
  // The content process of the page is the launcher's WebKitWebProcess child.
  pid_t web = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (comm == "(WebKitWebProces)" && std::stoi(ppid) == s.b.launcher().pid()) web = std::stoi(pid);
  }
  ASSERT_NE(web, 0);
  ::kill(web, SIGKILL);
  auto lines = lines_until(s.b, starts_with_and_has("NAV ", "\"crash\""));
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "\"crash\"")));
  EXPECT_EQ(lines.back(), "NAV {\"window\":\"main\",\"kind\":\"crash\",\"url\":\"" +
                              file_url(page_path("hello.html")) + "\"}");
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// A link with a blank target is not the app's: a web page goes to the
// browser (unless popups are refused), anything else nowhere.
TEST(Navigation, BlankTargetLinksGoToTheBrowser) {
  struct Case {
    const char* popups;  // KIVOJS_POPUPS
    bool blob;
    bool opened;
  } cases[] = {
      {"", false, true},
      {"deny", false, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.popups) + (c.blob ? " blob" : " web"));
    TestDesktop desktop;
    HttpProbe http;
    const std::string target = "http://example.invalid/blank";
    const std::string href = c.blob ? "" : target;
    http.serve("/links", "<!doctype html><title>links</title><body style='margin:0'>"
                         "<a id=l target=_blank href='" + href + "' style='position:absolute;"
                         "left:0;top:0;width:100vw;height:100vh;display:block'>link</a>" +
                         (c.blob ? "<script>l.href = URL.createObjectURL(new Blob(['x']));</script>" : ""));
    Backend b;
    ASSERT_TRUE(b.start(http.url("/links"), {}, desktop.env({{"KIVOJS_POPUPS", c.popups}})));
    ASSERT_TRUE(b.wait_page_ready());
    // The link is followed on the first click that lands; later ones are
    // stopped by the page.
    ASSERT_FALSE(click_page(b, "").empty());
    if (c.opened) EXPECT_TRUE(desktop.wait_opened(target)) << b.launcher().stderr_text();
    // Not the app's page either way: no question, no load.
    b.send("EVAL __invoke('at:' + location.pathname)");
    auto lines = lines_until(b, starts_with_and_has("CALL ", "at:"));
    ASSERT_TRUE(matched(lines, starts_with_and_has("CALL ", "at:/links")));
    EXPECT_FALSE(find_line(lines, "NAVQ "));
    EXPECT_FALSE(find_line(lines, "POPUPQ "));
    if (!c.opened) EXPECT_TRUE(desktop.opened().empty());
  }
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// Before the backend has connected (a bundle whose backend is slow to
// start) nobody can be asked: web pages load at once, other schemes are
// refused without a word, and the page's events wait for the backend.
TEST(Navigation, NothingIsAskedBeforeTheBackendConnects) {
  TestDesktop desktop;
  HttpProbe http;
  // The link is decided in the launcher at once; the report to the server
  // comes well after it, and the test connects only once it has come.
  http.serve("/loaded", "<!doctype html><title>loaded</title><script>"
                        "location.href = 'kivotest:refused';"
                        "setTimeout(() => fetch('/after'), 500);</script>");
  const std::string dir = desktop.root() + "/bundle";
  const std::string root = dir + "/Demo.app", note = dir + "/socket";
  write_file(root + "/Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>CFBundleName</key><string>Demo</string>\n"
             "<key>CFBundleIdentifier</key><string>test.kivo.Nav" + std::to_string(::getpid()) +
                 "</string>\n</dict></plist>\n");
  std::filesystem::create_directories(root + "/Contents/MacOS");
  std::filesystem::copy_file(launcher_path(), root + "/Contents/MacOS/kivo-launcher");
  std::filesystem::copy(std::filesystem::path(launcher_path()).parent_path() / "webext",
                        root + "/Contents/MacOS/webext");
  // The stand-in backend says where to connect and lives as long as the
  // launcher does.
  write_file(root + "/Contents/MacOS/kvx",
             "#!/bin/sh\nprintf '%s\\n' \"$KIVOJS_SOCKET\" > '" + note + ".tmp'\nmv '" + note +
                 ".tmp' '" + note + "'\nwhile [ -d /proc/$PPID ]; do sleep 0.1; done\n",
             true);
  write_file(root + "/Contents/Resources/app/frontend/index.html",
             "<!doctype html><title>first</title><script>location.href = '" +
                 http.url("/loaded") + "';</script>");
  Process launcher({root + "/Contents/MacOS/kivo-launcher"}, desktop.env({{"NO_AT_BRIDGE", "1"}}));
  // The web page loaded and its foreign link was dealt with, all unasked.
  ASSERT_TRUE(http.wait_request("/after")) << launcher.stderr_text();
  ASSERT_TRUE(poll_until([&] { return path_exists(note); }, 20s));
  std::ifstream in(note);
  std::string sock;
  std::getline(in, sock);
  Backend b;
  b.listen_for("NAV ");
  ASSERT_TRUE(b.connect_to(sock));
  auto lines = lines_until(b, starts_with_and_has("NAV ", "\"finish\",\"url\":\"" + http.url("/loaded")));
  ASSERT_TRUE(matched(lines, starts_with_and_has("NAV ", "finish")));
  EXPECT_FALSE(find_line(lines, "NAVQ "));
  EXPECT_TRUE(find_line(lines, "NAV ", "\"start\",\"url\":\"" + http.url("/loaded") + "\""));
  EXPECT_TRUE(desktop.opened().empty());
  b.send("QUIT");
  EXPECT_EQ(launcher.wait_exit(), 0);
}

}  // namespace
}  // namespace kivo::test
