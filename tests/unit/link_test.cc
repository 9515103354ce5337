#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <csignal>
#include <future>

#include "core/link.h"

namespace kivo {
namespace {

// Reads until `want` bytes arrived or the peer has nothing more for a while.
std::string drain(int fd, size_t want = 0) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, out.size() < want ? 5000 : 50) != 1) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sock = -1;
    g_pending_out.clear();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    g_sock = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fds_[2];
};

TEST_F(LinkTest, QueuesUpTo512LinesAndFlushesThemFirst) {
  for (int i = 1; i <= 513; ++i) sock_write_line("E " + std::to_string(i));
  EXPECT_EQ(g_pending_out.size(), 512u);
  std::string expect;
  for (int i = 1; i <= 512; ++i) expect += "E " + std::to_string(i) + "\n";
  expect += "after\n";
  auto got = std::async(std::launch::async, [&] { return drain(fds_[1], expect.size()); });
  sock_set_connected(fds_[0]);
  sock_write_line("after");
  EXPECT_EQ(got.get(), expect);
  EXPECT_TRUE(g_pending_out.empty());
}

TEST_F(LinkTest, RawLineBreaksAreRefusedWithOneDiagnosticEach) {
  sock_set_connected(fds_[0]);
  testing::internal::CaptureStderr();
  sock_write_line("bad\nline");
  sock_write_line("bad\rline");
  sock_write_line("good");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kivojs: dropped a wire line with a raw line break\n"
            "kivojs: dropped a wire line with a raw line break\n");
  EXPECT_EQ(drain(fds_[1]), "good\n");
}

TEST_F(LinkTest, LargeLinesArriveWholeWithTheirLineFeed) {
  sock_set_connected(fds_[0]);
  // Far more than the socket buffer holds, so the line goes out in pieces.
  std::string big(3 * 1024 * 1024 + 3, 'x');
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>('a' + i % 26);
  const std::string expect = big + "\n\nlast\n";
  auto got = std::async(std::launch::async, [&] { return drain(fds_[1], expect.size()); });
  sock_write_line(big);
  sock_write_line("");
  sock_write_line("last");
  EXPECT_EQ(got.get(), expect);
}

TEST_F(LinkTest, WritingToAGonePeerDoesNotRaiseSigpipe) {
  auto old = std::signal(SIGPIPE, SIG_DFL);
  sock_set_connected(fds_[0]);
  ::close(fds_[1]);
  fds_[1] = ::socket(AF_UNIX, SOCK_STREAM, 0);  // keep TearDown's close harmless
  sock_write_line("into the void");
  sock_write_line("again");
  std::signal(SIGPIPE, old);
  SUCCEED();  // reaching here is the test
}

}  // namespace
}  // namespace kivo
