#include "core/link.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kivo {

std::atomic<int> g_sock{-1};
int g_listen_fd = -1;
std::mutex g_write_mutex;
std::vector<std::string> g_pending_out;

void sock_write_raw(std::string_view bytes) {
  int fd = g_sock.load(std::memory_order_relaxed);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a gone peer into EPIPE instead of a fatal signal.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The line and its LF go out in one call without first being copied
// together: a page's call can be megabytes long.
static void write_terminated(std::string_view line) {
  const int fd = g_sock.load(std::memory_order_relaxed);
  static const char lf = '\n';
  iovec iov[2] = {{const_cast<char*>(line.data()), line.size()},
                  {const_cast<char*>(&lf), 1}};
  int first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(2 - first);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n <= 0) return;
    auto left = static_cast<size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

static bool has_line_break(std::string_view line) {
  return !line.empty() && (std::memchr(line.data(), '\n', line.size()) ||
                           std::memchr(line.data(), '\r', line.size()));
}

void sock_write_line(std::string_view line) {
  if (has_line_break(line)) {
    std::fputs("kivojs: dropped a wire line with a raw line break\n", stderr);
    return;
  }
  std::lock_guard lock(g_write_mutex);
  if (g_sock.load(std::memory_order_relaxed) == -1) {
    if (g_pending_out.size() < kPendingOutMax) g_pending_out.emplace_back(line);
    return;
  }
  write_terminated(line);
}

void sock_set_connected(int fd) {
  std::lock_guard lock(g_write_mutex);
  g_sock.store(fd, std::memory_order_relaxed);
  std::string all;
  for (const auto& line : g_pending_out) {
    all += line;
    all += '\n';
  }
  sock_write_raw(all);
  g_pending_out.clear();
}

}  // namespace kivo
