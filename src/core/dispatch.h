// Hand-over of parsed commands from the reader thread to the UI thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace kivo {

// The web view library handle (see webview/webview.h); opaque here.
using webview_t = void*;

// Base of every request record. The reader builds it, the handler owns it
// after the hand-over and frees it by letting the pointer go.
struct Req {
  virtual ~Req() = default;
  // Records are made on the reader thread and freed on the UI thread; their
  // blocks go back to the reader in bunches through a shared depot instead
  // of one by one into the reader's malloc arena, where every such free
  // would contend with the reader's next allocation.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

using Handler = void (*)(webview_t w, std::unique_ptr<Req> req);

struct Task {
  webview_t w;
  Handler handler;
  std::unique_ptr<Req> req;
  size_t bytes = 0;  // of the line it came from, while it waits in the queue
};

// The main window's web view handle; null in windowless mode.
extern webview_t g_w;

// Posts one handler call to the UI thread and returns at once. Tasks run one
// at a time, strictly in the order they were posted.
void launcher_dispatch(webview_t w, Handler handler, std::unique_ptr<Req> req);

// Posts several tasks under one lock (the reader hands over a whole read's
// worth of commands at once). Order within and across batches is kept.
void launcher_dispatch_batch(std::vector<Task>& tasks);

// The platform's way to wake the UI loop when the queue stops being empty.
// Called from the posting thread, without any lock held.
void set_dispatch_waker(void (*wake)());

// UI thread: takes the oldest pending task, if any.
bool dispatch_take(Task& out);

// Reader thread, between reads: waits while the tasks posted and not yet
// taken hold more than a high-water mark of line bytes, until they are
// worked down to a low-water mark. A backend that sends faster than its
// pages run what it sends then waits on its socket, instead of the
// launcher keeping the whole flood in memory. Every line is still read
// and handled, in order.
void dispatch_wait_for_room();
// The marks, in line bytes (tests use small ones).
void set_dispatch_room(size_t high, size_t low);

// UI thread: runs every pending task, including those posted meanwhile.
// Safe to re-enter from a nested loop started by a handler. Runs nothing
// while commands are held.
void dispatch_run_pending();

// UI thread: while held, no further command runs, though the UI loop (and
// its timers) does: a handler that waits for a person or another process
// without a nested loop holds the commands behind it until it has handed
// its answer over, so replies keep their order. Holds nest; each
// hold_commands() is matched by one release_commands(), which wakes the
// queue when the last hold goes.
void hold_commands();
void release_commands();
bool commands_held();

// The one command that passes a hold: ending the app (asked for, or the
// link gone) must not wait for a person who may never answer.
void set_dispatch_unholdable(Handler h);
// UI thread: takes the first queued task of the unholdable handler, if any.
bool dispatch_take_unholdable(Task& out);

}  // namespace kivo
