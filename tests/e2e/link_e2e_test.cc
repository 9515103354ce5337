// Framing and the end of the link, against the real launcher.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace kivo::test {
namespace {

// True once the launcher's window carries `title` (wait_window gives the
// last state seen, titled so or not).
bool wait_title(Backend& b, const std::string& title) {
  auto w = wait_window(b.launcher().pid(), [&](const XWindowInfo& w) { return w.title == title; });
  return w && w->title == title;
}

TEST(Link, CommandSplitAcrossReadsIsHandledOnceComplete) {
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(wait_title(b, "kivojs"));
  b.send_raw("TIT");
  std::this_thread::sleep_for(100ms);
  b.send_raw("LE split ");
  std::this_thread::sleep_for(100ms);
  b.send_raw("title\n");
  auto w = wait_title(b, "split title");
  ASSERT_TRUE(w) << "title never arrived";
}

TEST(Link, SeveralCommandsInOneReadRunInOrder) {
  Backend b;
  ASSERT_TRUE(b.start());
  b.send_raw("TITLE first\nSIZE 500 300\nTITLE second\n");
  auto w = wait_window(b.launcher().pid(), [](const XWindowInfo& w) {
    return w.title == "second" && w.width == 500 && w.height == 300 + kMenuBarHeight;
  });
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "second");
  EXPECT_EQ(w->width, 500);
  EXPECT_EQ(w->height, 300 + kMenuBarHeight);
}

TEST(Link, LinesNoRowTakesAreIgnored) {
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(wait_title(b, "kivojs"));
  // None of these may end, stall or confuse the launcher.
  for (const char* line : {"QUIT\r", "", "HELLO world", "EVAL", "MENU File", "ITEM a\tA",
                           "SEP", "SUBEND", "quit", " QUIT", "QUIT ", "TITLE@main",
                           "SIZE@main", "AUDIOFILTERSx", "DRAGWIN main"})
    b.send(line);
  b.send("TITLE still here");
  ASSERT_TRUE(wait_title(b, "still here"));
  EXPECT_TRUE(b.launcher().running());
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST(Link, BackendClosingItsEndQuitsTheLauncher) {
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(wait_title(b, "kivojs"));
  b.send_raw("TITLE never finished");  // a partial line is lost
  b.close_link();
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST(Link, QuitEndsWithStatusZeroAndClosesTheLink) {
  Backend b;
  ASSERT_TRUE(b.start());
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  EXPECT_FALSE(b.read_line(2s)) << "nothing is written back on QUIT";
}

// Waits until the socket holds all the launcher could write: what the test
// has not read stops growing although more keeps coming.
bool wait_link_full(Backend& b) {
  size_t last = 0;
  int same = 0;
  return poll_until([&] {
    std::this_thread::sleep_for(200ms);
    size_t now = b.unread_bytes();
    same = now > 0 && now == last ? same + 1 : 0;
    last = now;
    return same >= 2;
  }, 30s);
}

// The backend stops reading while the page keeps calling: the windows still
// answer, and once the backend reads again every call arrives, in order.
TEST(Link, ABackendThatStopsReadingFreezesNoWindow) {
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_EQ(b.wait_page_ready(), "CALL main:2 [\"kivo:ready\",\"file://\"]");
  const std::string pad(16 << 10, 'x');
  b.send(eval("window.__n = 0; window.__t = setInterval(() => __invoke('tick ' + (__n++) + ' ' + "
              "'x'.repeat(16384)), 10);"));
  ASSERT_TRUE(wait_link_full(b)) << "the page's calls never filled the socket";
  b.send("TITLE answering while unread");
  EXPECT_TRUE(wait_title(b, "answering while unread")) << "the UI waited for the backend";
  b.send("SIZE 500 300");
  auto w = wait_window(b.launcher().pid(), [](const XWindowInfo& w) {
    return w.width == 500 && w.height == 300 + kMenuBarHeight;
  });
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 500) << "the UI waited for the backend";
  b.send(eval("clearInterval(window.__t); __invoke('done ' + __n)"));
  int n = 0;
  for (;;) {
    auto line = b.read_line();
    ASSERT_TRUE(line) << "after tick " << n;
    const std::string id = "CALL main:" + std::to_string(3 + n) + " ";
    if (*line == id + "[\"done " + std::to_string(n) + "\",\"file://\"]") break;
    ASSERT_EQ(*line, id + "[\"tick " + std::to_string(n) + " " + pad + "\",\"file://\"]");
    ++n;
  }
  EXPECT_GT(n, 0);
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

// Lines queued for a backend that is not reading go out before the process
// ends, however the end comes; a backend that never reads again holds the
// end up only for a bounded time.
TEST(Link, QueuedLinesAreFlushedOnTheWayOut) {
  struct Case {
    const char* name;
    bool by_quit;  // else the backend closes its sending side
    bool reads;
  } cases[] = {
      {"QUIT, then reading", true, true},
      {"end of the link, then reading", false, true},
      {"QUIT, never reading", true, false},
      {"end of the link, never reading", false, false},
  };
  const std::string pad(64 << 10, 'y');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(wait_title(b, "kivojs"));
    // Replies to the backend's own queries, in command order: far more than
    // the socket holds, all of it queued before the end is handled.
    constexpr int kReplies = 128;
    std::string flood;
    for (int i = 0; i < kReplies; ++i) flood += "RET q" + std::to_string(i) + " 0 \"" + pad + "\"\n";
    b.send_raw(flood);
    if (c.by_quit)
      b.send("QUIT");
    else
      b.shutdown_sending();
    // Reading starts only once the launcher is on its way out.
    const bool ending = poll_until([&] {
      return b.launcher().stderr_text().find("launcher: ending: ") != std::string::npos;
    }, 20s);
    EXPECT_TRUE(ending) << "the launcher ended without waiting for its queue";
    const char* lost = "launcher: ending: the backend did not read; ";
    if (!c.reads) {
      EXPECT_EQ(b.wait_exit(), 0) << "the end waited for the backend";
      EXPECT_NE(b.launcher().stderr_text().find(lost), std::string::npos) << "a silent loss";
      continue;
    }
    for (int i = 0; i < kReplies; ++i) {
      auto line = b.read_line();
      ASSERT_TRUE(line) << "reply " << i << " lost";
      ASSERT_EQ(*line, "GOT " + std::to_string(i) + " \"" + pad + "\"");
    }
    EXPECT_EQ(b.wait_exit(), 0);
    EXPECT_FALSE(b.read_line(2s));
    EXPECT_EQ(b.launcher().stderr_text().find(lost), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::test
