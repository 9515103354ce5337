// Command line, diagnostics and exit statuses of development mode.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "fixture.h"

namespace kivo::test {
namespace {

// Starts the launcher with good and bad arguments and environments, and checks how it ends. Most
// tests compare the exit status and the exact text on stderr, so a changed message has to be
// changed here too. Tests that spell out the whole argument list use launch(); those that only
// vary the page, title or environment use start() and can then send commands.
TEST(Startup, FewerThanTwoArgumentsPrintUsageAndExit1) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"page.html"}}) {
    Backend b;
    b.launch(args);
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_EQ(b.launcher().stderr_text(),
              "usage: " + launcher_path() + " <html-file-or-url> <socket-path> [title] [WxH]\n");
  }
}

TEST(Startup, NoDisplayExits3WithTwoLines) {
  Backend b;
  b.launch({page_path("hello.html"), b.socket_path()},
           {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(b.wait_exit(), 3);
  EXPECT_EQ(b.launcher().stderr_text(),
            "kivojs: cannot create the webview window: no window-server session (SSH, CI, or a "
            "sandbox that blocks the display server?).\n"
            "kivojs: the app code is likely fine; run from a logged-in GUI session on this "
            "machine.\n");
}

TEST(Startup, CannotConnectNamesThePathAndTheError) {
  Backend b;
  // Nothing creates this file, so connecting fails with ENOENT, whose text ends the expected
  // message.
  std::string missing = b.dir() + "/nobody-listens.sock";
  b.launch({page_path("hello.html"), missing});
  EXPECT_EQ(b.wait_exit(), 1);
  EXPECT_EQ(b.launcher().stderr_text(),
            "launcher: cannot connect to " + missing + ": No such file or directory\n");
}

TEST(Startup, LongSocketPathIsCutAt103Bytes) {
  Backend b;
  // The backend listens on the first 103 bytes of a longer path.
  std::string dir = make_temp_dir();
  std::string path = dir + "/";
  while (path.size() < 103) path += 's';
  Backend listener;  // unused: we need our own socket at `path`
  (void)listener;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed so that the byte after the 103 copied ones ends the path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), 103);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 1);
  // The full argument has 124 bytes, more than the 108 that sun_path holds on Linux.
  b.launch({page_path("hello.html"), path + "-and-more-that-is-cut"});
  // A listening socket turns readable when a client is waiting, so a result of 1 means the
  // launcher reached the cut path.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << b.launcher().stderr_text();
  int conn = ::accept(fd, nullptr, nullptr);
  EXPECT_GE(conn, 0);
  ::close(conn);
  // No QUIT was sent: the closed connection alone must end the launcher with status 0.
  EXPECT_EQ(b.wait_exit(), 0);
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(Startup, MissingFirstPageCannotBeRead) {
  Backend b;
  std::string missing = b.dir() + "/missing.html";
  // start() must succeed although the page is missing; the failure shows only in the exit status
  // and on stderr.
  ASSERT_TRUE(b.start(missing));
  EXPECT_EQ(b.wait_exit(), 1);
  EXPECT_EQ(b.launcher().stderr_text(), "launcher: cannot read " + missing + "\n");
}

TEST(Startup, WindowlessRunsWithoutAWindowAndCopesWithWindowCommands) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"KIVOJS_NO_MAIN_WINDOW", "1"}}));
  b.send("TITLE nobody");
  b.send("SIZE 300 300");
  b.send("SIZE@main 300 300");
  b.send("TITLE@main nobody");
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  EXPECT_FALSE(find_window(b.launcher().pid()));
}

TEST(Startup, AccessoryModeKeepsTheFirstWindowHidden) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {"Acc"}, {{"KIVOJS_ACTIVATION", "accessory"}}));
  b.send("TITLE accessory");
  // Give a shown window every chance to appear: it must not.
  std::this_thread::sleep_for(1500ms);
  auto w = find_window(b.launcher().pid());
  // Either no window exists or it exists unmapped; both count as hidden.
  EXPECT_TRUE(!w || !w->viewable);
  // A launcher that had died would show no window either, so the check above needs this one.
  EXPECT_TRUE(b.launcher().running());
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace
}  // namespace kivo::test
