// Framing and the end of the link, against the real launcher.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace kivo::test {
namespace {

std::optional<XWindowInfo> wait_title(Backend& b, const std::string& title) {
  return wait_window(b.launcher().pid(), [&](const XWindowInfo& w) { return w.title == title; });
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

}  // namespace
}  // namespace kivo::test
