#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <csignal>
#include <future>
#include <thread>

#include "core/link.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Reads until `want` bytes arrived or the peer has nothing more for a while.
std::string drain(int fd, size_t want = 0) {
  std::string out;
  std::string buf(1 << 20, '\0');
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, out.size() < want ? 5000 : 50) != 1) return out;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// Reads until what arrived ends with `end` (or nothing comes for a while).
std::string drain_until(int fd, const std::string& end, std::string out = {}) {
  std::string buf(1 << 20, '\0');
  while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return out;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// "<n> " and `size` bytes of filler: each line says where it belongs and
// whether it arrived whole.
std::string numbered(int n, size_t size) { return std::to_string(n) + " " + std::string(size, 'x'); }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sock = -1;
    g_pending_out.clear();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    // The peer goes first, so a writer still sending gives up and ends.
    ::close(fds_[1]);
    EXPECT_TRUE(sock_flush_and_stop(20s));
    g_sock = -1;
    ::close(fds_[0]);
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
  ASSERT_TRUE(sock_flush_and_stop(20s));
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
  // The writes happen on the writer thread: wait for them before the
  // default disposition goes.
  EXPECT_TRUE(sock_flush_and_stop(20s));
  std::signal(SIGPIPE, old);
  SUCCEED();  // reaching here is the test
}

// A backend that stops reading: far more than the socket holds is written,
// and every writer returns at once; once it reads again it gets all of it.
TEST_F(LinkTest, WritersNeverWaitForABackendThatDoesNotRead) {
  sock_set_connected(fds_[0]);
  constexpr int kLines = 200;  // 12.8 MiB, under the queue's bound
  auto writing = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) sock_write_line(numbered(i, 64 << 10));
  });
  const bool returned = writing.wait_for(20s) == std::future_status::ready;
  if (!returned) ::shutdown(fds_[1], SHUT_RD);  // let a blocked writer go
  ASSERT_TRUE(returned) << "a writer waited for the backend";
  std::string expect;
  for (int i = 0; i < kLines; ++i) expect += numbered(i, 64 << 10) + "\n";
  std::string got = drain(fds_[1], expect.size());
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect) << "lines lost, split or out of order";
}

TEST_F(LinkTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  sock_set_connected(fds_[0]);
  constexpr int kThreads = 8, kLines = 500;
  auto got = std::async(std::launch::async, [&] { return drain(fds_[1], size_t{1} << 40); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        sock_write_line("T" + std::to_string(t) + " " + numbered(i, static_cast<size_t>((i * 37 + t * 101) % 3000)));
    });
  for (auto& w : writers) w.join();
  ASSERT_TRUE(sock_flush_and_stop(20s));
  ::shutdown(fds_[0], SHUT_WR);  // the drain ends at the end of the stream
  std::string all = got.get();
  int next[kThreads] = {};
  size_t start = 0, lines = 0;
  while (start < all.size()) {
    size_t lf = all.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "a line without its end";
    std::string line = all.substr(start, lf - start);
    start = lf + 1;
    ++lines;
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "T%d %d %n", &t, &i, &used), 2) << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    EXPECT_EQ(line.size() - static_cast<size_t>(used), static_cast<size_t>((i * 37 + t * 101) % 3000))
        << "a line cut or mixed with another";
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// Past the bound lines are refused, never silently: one diagnostic for the
// stretch; what was taken arrives whole and in order, and once the backend
// has read, lines are taken again (and a new stretch is reported anew).
TEST_F(LinkTest, PastTheQueueBoundLinesAreRefusedWithOneDiagnostic) {
  sock_set_connected(fds_[0]);
  const size_t line_size = 1 << 20;
  const int lines = static_cast<int>(kOutQueueMaxBytes / line_size) + 20;
  const std::string diag =
      "launcher: the backend is not reading; its queue is full (64 MiB), so lines to it are "
      "dropped until it reads again\n";
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < lines; ++i) sock_write_line(numbered(i, line_size));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), diag) << "round " << round;
    // Reading makes room: the mark is taken, after everything taken before.
    std::string got = drain(fds_[1], kOutQueueMaxBytes / 2);
    sock_write_line("mark");
    got = drain_until(fds_[1], "mark\n", got);
    int taken = 0;
    std::string expect;
    while (expect.size() + line_size + 8 < kOutQueueMaxBytes) expect += numbered(taken++, line_size) + "\n";
    ASSERT_GE(got.size(), expect.size());
    EXPECT_TRUE(got.compare(0, expect.size(), expect) == 0) << "round " << round;
    // Only whole lines in order follow, then the mark.
    std::string rest = got.substr(expect.size());
    while (rest.rfind(std::to_string(taken) + " ", 0) == 0) {
      ASSERT_EQ(rest.substr(0, line_size + std::to_string(taken).size() + 2),
                numbered(taken, line_size) + "\n");
      rest.erase(0, line_size + std::to_string(taken).size() + 2);
      ++taken;
    }
    EXPECT_EQ(rest, "mark\n") << "round " << round;
    EXPECT_LT(taken, lines);
  }
}

TEST_F(LinkTest, ShutdownFlushesEveryQueuedLine) {
  sock_set_connected(fds_[0]);
  std::string expect;
  for (int i = 0; i < 100; ++i) {
    sock_write_line(numbered(i, 100 << 10));
    expect += numbered(i, 100 << 10) + "\n";
  }
  auto got = std::async(std::launch::async, [&] { return drain(fds_[1], expect.size()); });
  EXPECT_TRUE(sock_flush_and_stop(20s));
  EXPECT_TRUE(got.get() == expect);
}

TEST_F(LinkTest, ShutdownGivesUpAtItsBoundWhenTheBackendNeverReads) {
  sock_set_connected(fds_[0]);
  for (int i = 0; i < 100; ++i) sock_write_line(numbered(i, 100 << 10));
  EXPECT_FALSE(sock_flush_and_stop(100ms));
  // A later write still goes out once the backend reads.
  sock_write_line("later");
  std::string got = drain_until(fds_[1], "later\n");
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got.substr(got.size() - 6), "later\n");
}

}  // namespace
}  // namespace kivo
