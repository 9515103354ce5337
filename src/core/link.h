// The one socket to the backend: state, writer and connection hand-over.
#pragma once

#include <atomic>
#include <chrono>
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
// Innermost lock: guards the queues, the connection hand-over and the
// writer thread's state. No socket call is made while it is held.
extern std::mutex g_write_mutex;
// Lines written before the backend connected, oldest first.
extern std::vector<std::string> g_pending_out;

inline constexpr size_t kPendingOutMax = 512;

// Once connected, lines wait for the writer thread in memory, up to this
// many bytes (terminators included, the chunk being sent counted until it
// is sent). A line that would go past it is refused, with one diagnostic
// per stretch of refusals; a line of its own, into an empty queue, always
// fits.
inline constexpr size_t kOutQueueMaxBytes = size_t{64} << 20;
// Once lines have been refused, a later refusal gets a diagnostic of its
// own only after the queue has drained to here.
inline constexpr size_t kOutQueueCalmBytes = kOutQueueMaxBytes / 2;

// How long an orderly shutdown waits for the queued lines to go out.
inline constexpr std::chrono::milliseconds kShutdownFlushBound{2000};

// Any thread, never blocks on the backend. Queues one line plus LF for the
// writer thread (or for the connection while unconnected). A line holding a
// raw CR or LF is refused with a diagnostic.
void sock_write_line(std::string_view line);

// Writer thread only (no lock held). Writes until done or the first failed
// write; an interrupted write is resumed; never raises SIGPIPE. False when
// bytes were abandoned.
bool sock_write_raw(int fd, std::string_view bytes);

// Reader thread, bundle mode, once: adopt fd and send the queued lines
// first.
void sock_set_connected(int fd);

// Shutdown: waits up to `within` for every queued line to be written (or
// given up on because the peer is gone), then ends the writer thread. True
// when the queue was emptied; false when the backend still was not reading
// at the deadline (the writer is then left to the process's exit). Later
// writes start a new writer.
bool sock_flush_and_stop(std::chrono::milliseconds within = kShutdownFlushBound);

}  // namespace kivo
