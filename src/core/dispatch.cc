#include "core/dispatch.h"

#include <deque>
#include <mutex>

namespace kivo {

webview_t g_w = nullptr;

namespace {

std::mutex g_queue_mutex;
std::deque<Task> g_queue;
// UI thread only: tasks already taken from g_queue in one go, oldest first.
// A nested loop started by a handler takes from here first, so order holds.
std::deque<Task> g_ui_queue;
void (*g_waker)() = nullptr;

void wake_if(bool was_empty) {
  if (was_empty && g_waker) g_waker();
}

}  // namespace

void set_dispatch_waker(void (*wake)()) { g_waker = wake; }

void launcher_dispatch(webview_t w, Handler handler, std::unique_ptr<Req> req) {
  bool was_empty;
  {
    std::lock_guard lock(g_queue_mutex);
    was_empty = g_queue.empty();
    g_queue.push_back(Task{w, handler, std::move(req)});
  }
  wake_if(was_empty);
}

void launcher_dispatch_batch(std::vector<Task>& tasks) {
  if (tasks.empty()) return;
  bool was_empty;
  {
    std::lock_guard lock(g_queue_mutex);
    was_empty = g_queue.empty();
    for (auto& t : tasks) g_queue.push_back(std::move(t));
  }
  tasks.clear();
  wake_if(was_empty);
}

bool dispatch_take(Task& out) {
  if (g_ui_queue.empty()) {
    std::lock_guard lock(g_queue_mutex);
    if (g_queue.empty()) return false;
    g_ui_queue.swap(g_queue);
  }
  out = std::move(g_ui_queue.front());
  g_ui_queue.pop_front();
  return true;
}

void dispatch_run_pending() {
  Task t;
  while (dispatch_take(t)) {
    if (t.handler) t.handler(t.w, std::move(t.req));
    t.req.reset();
  }
}

}  // namespace kivo
