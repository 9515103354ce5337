#include "core/link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace kivo {

std::atomic<int> g_sock{-1};
int g_listen_fd = -1;
std::mutex g_write_mutex;
std::vector<std::string> g_pending_out;

namespace {

// All under g_write_mutex. The UI thread must never wait for the backend:
// a backend that stops reading would otherwise freeze every window in
// send(). So lines are appended here and one writer thread sends them, in
// the order appended.
std::string g_out;            // whole lines, each with its LF
size_t g_out_in_flight = 0;   // bytes the writer took and has not finished
bool g_writer_running = false;
bool g_writer_stop = false;
bool g_refusing = false;      // a refusal was reported and the queue has not calmed
// Never destroyed: a detached writer may still wait on them while the
// process runs its exit handlers.
std::condition_variable& g_out_cv = *new std::condition_variable;      // lines or stop
std::condition_variable& g_drained_cv = *new std::condition_variable;  // the writer ended

constexpr size_t kSlice = size_t{1} << 20;

size_t queued_bytes() { return g_out.size() + g_out_in_flight; }

void writer_main() {
  std::unique_lock lock(g_write_mutex);
  for (;;) {
    g_out_cv.wait(lock, [] { return !g_out.empty() || g_writer_stop; });
    if (g_out.empty()) break;
    std::string chunk;
    chunk.swap(g_out);
    g_out_in_flight = chunk.size();
    const int fd = g_sock.load(std::memory_order_relaxed);
    // In slices, so that room is made as the backend reads. A failed write
    // abandons the rest of this chunk only; the link's end itself is
    // noticed by the reader.
    std::string_view rest = chunk;
    while (!rest.empty()) {
      std::string_view slice = rest.substr(0, kSlice);
      lock.unlock();
      const bool sent = sock_write_raw(fd, slice);
      lock.lock();
      rest.remove_prefix(sent ? slice.size() : rest.size());
      g_out_in_flight = rest.size();
      if (g_refusing && queued_bytes() <= kOutQueueCalmBytes) g_refusing = false;
    }
  }
  g_writer_running = false;
  g_drained_cv.notify_all();
}

// With g_write_mutex held. False when no thread could be started.
bool ensure_writer() {
  if (g_writer_running) return true;
  g_writer_stop = false;
  try {
    // Detached: once it clears g_writer_running it touches nothing shared.
    std::thread(writer_main).detach();
  } catch (const std::system_error&) {
    return false;
  }
  g_writer_running = true;
  return true;
}

// With g_write_mutex held, connected.
void enqueue(std::string_view line) {
  const size_t need = line.size() + 1;
  const size_t queued = queued_bytes();
  if (queued > 0 && queued + need > kOutQueueMaxBytes) {
    if (!g_refusing) {
      g_refusing = true;
      std::fprintf(stderr,
                   "launcher: the backend is not reading; its queue is full (%zu MiB), so lines "
                   "to it are dropped until it reads again\n",
                   kOutQueueMaxBytes >> 20);
    }
    return;
  }
  g_out.reserve(g_out.size() + need);
  g_out.append(line);
  g_out += '\n';
  if (ensure_writer()) {
    g_out_cv.notify_one();
    return;
  }
  // Without a writer thread the line still has to go out, here.
  static bool told = false;
  if (!told) {
    told = true;
    std::fputs("launcher: cannot start the writer thread; writing in place\n", stderr);
  }
  std::string bytes;
  bytes.swap(g_out);
  sock_write_raw(g_sock.load(std::memory_order_relaxed), bytes);
}

}  // namespace

bool sock_write_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a gone peer into EPIPE instead of a fatal signal.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a half-sent line would corrupt the next
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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
  enqueue(line);
}

void sock_set_connected(int fd) {
  std::lock_guard lock(g_write_mutex);
  g_sock.store(fd, std::memory_order_relaxed);
  // Nothing can be in g_out yet: every earlier line went to g_pending_out.
  for (const auto& line : g_pending_out) enqueue(line);
  g_pending_out.clear();
}

bool sock_flush_and_stop(std::chrono::milliseconds within) {
  std::unique_lock lock(g_write_mutex);
  if (!g_writer_running) return g_out.empty();
  // Said so that a slow exit has a visible reason.
  if (queued_bytes() > 0)
    std::fprintf(stderr, "launcher: ending: %zu bytes for the backend still queued, waiting up to %lld ms\n",
                 queued_bytes(), static_cast<long long>(within.count()));
  g_writer_stop = true;
  g_out_cv.notify_one();
  if (g_drained_cv.wait_for(lock, within, [] { return !g_writer_running; })) return true;
  std::fprintf(stderr, "launcher: ending: the backend did not read; %zu bytes for it are lost\n",
               queued_bytes());
  return false;
}

}  // namespace kivo
