#include "core/link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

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

static void write_terminated(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  sock_write_raw(out);
}

void sock_write_line(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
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
