// The one socket to the backend: state, writer and connection hand-over.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Connected socket, -1 while no backend is connected. Written once (before
// the reader starts, or by the reader itself under g_write_mutex).
extern std::atomic<int> g_sock;
// Listening socket in bundle mode; -1 in development mode.
extern int g_listen_fd;
// Innermost lock: serialises writes, the connection hand-over and the queue.
extern std::mutex g_write_mutex;
// Lines written before the backend connected, oldest first.
extern std::vector<std::string> g_pending_out;

inline constexpr size_t kPendingOutMax = 512;

// Any thread. Sends one line plus LF, or queues it while unconnected. A line
// holding a raw CR or LF is refused with a diagnostic.
void sock_write_line(std::string_view line);

// Only with g_write_mutex held. Writes until done or the first failed write;
// never raises SIGPIPE.
void sock_write_raw(std::string_view bytes);

// Reader thread, bundle mode, once: adopt fd and flush the queued lines.
void sock_set_connected(int fd);

}  // namespace kivo
