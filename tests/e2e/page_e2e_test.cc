// The first page: URL pages, the user agent, and debug mode.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kivo::test {
namespace {

// The server's view decides: the header is read from the request that reached it. A variable set
// to nothing must act like one not set, so both expect the engine's own agent.
TEST(FirstPage, UrlPageLoadsWithTheCustomUserAgent) {
  struct Case {
    Env env;
    std::string want_ua;  // empty: the engine's own
  } cases[] = {
      {{{"KIVOJS_UA", "KivoTest/1.0 (probe)"}}, "KivoTest/1.0 (probe)"},
      {{{"KIVOJS_UA", ""}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    HttpProbe http;
    http.serve("/", "<!doctype html><title>remote</title><p>remote page");
    Backend b;
    ASSERT_TRUE(b.start(http.url("/"), {}, c.env));
    auto req = http.wait_request("/");
    ASSERT_TRUE(req);
    if (c.want_ua.empty()) {
      // The engine's full string varies with its version, so only a part it is sure to hold is
      // checked.
      EXPECT_NE(req->headers["user-agent"].find("AppleWebKit"), std::string::npos)
          << req->headers["user-agent"];
    } else {
      EXPECT_EQ(req->headers["user-agent"], c.want_ua);
    }
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0);
  }
}

// Every page knows the media scheme; a request whose upstream cannot be
// reached fails instead of hanging.
TEST(FirstPage, MediaSchemeAnswersEveryRequest) {
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.wait_page_ready());
  // A fetch resolves on any HTTP status, even an error one, so "media:loaded" would mean a
  // response came back; only a failed request rejects, with TypeError.
  b.send(eval("fetch('kivo-media://proxy/?u=' + encodeURIComponent('http://127.0.0.1:9/a.mp3'))"
              ".then(() => __invoke('media:loaded'), e => __invoke('media:' + e.name))"));
  std::optional<std::string> line;
  // Skips unrelated lines; with no report, read_line ends the loop empty and the assertion below
  // fails.
  while ((line = b.read_line()) && line->find("\"media:") == std::string::npos) {
  }
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"media:TypeError\""), std::string::npos) << *line;
}

TEST(FirstPage, DebugOpenShowsTheInspectorInAWindowOfItsOwn) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {"Debugged"}, {{"KIVOJS_DEBUG", "open"}}));
  // An inspector docked in the page's window would leave the count at 1.
  EXPECT_TRUE(poll_until([&] { return count_windows(b.launcher().pid()) >= 2; }, 20s))
      << "the detached inspector never appeared";
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace
}  // namespace kivo::test
