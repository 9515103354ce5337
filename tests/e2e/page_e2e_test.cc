// The first page: URL pages, the user agent, and debug mode.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kivo::test {
namespace {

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
      EXPECT_NE(req->headers["user-agent"].find("AppleWebKit"), std::string::npos)
          << req->headers["user-agent"];
    } else {
      EXPECT_EQ(req->headers["user-agent"], c.want_ua);
    }
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0);
  }
}

TEST(FirstPage, DebugOpenShowsTheInspectorInAWindowOfItsOwn) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {"Debugged"}, {{"KIVOJS_DEBUG", "open"}}));
  EXPECT_TRUE(poll_until([&] { return count_windows(b.launcher().pid()) >= 2; }, 20s))
      << "the detached inspector never appeared";
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace
}  // namespace kivo::test
