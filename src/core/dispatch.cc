#include "core/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace kivo {

webview_t g_w = nullptr;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // let the sanitizer see every record's life
#else
constexpr bool kPooled = true;
#endif

constexpr size_t kGrain = 32;       // blocks of 32, 64, ... 256 bytes
constexpr size_t kClasses = 8;
constexpr size_t kBunch = 64;       // blocks moved to or from the depot at a time
constexpr size_t kDepotBunches = 16;  // per class; more is given back to malloc

struct FreeBlock {
  FreeBlock* next;
};

// Bunches of kBunch free blocks, each a list, per size class.
struct Depot {
  std::mutex mutex;
  std::vector<FreeBlock*> bunches[kClasses];
};
Depot g_depot;

void free_list(FreeBlock* b) {
  while (b) {
    FreeBlock* next = b->next;
    ::operator delete(b);
    b = next;
  }
}

// Each thread's own free blocks; most allocations and frees touch only this.
struct BlockCache {
  FreeBlock* head[kClasses] = {};
  size_t count[kClasses] = {};
  bool gone = false;  // the thread is ending; blocks freed late go to malloc
  ~BlockCache() {
    gone = true;
    for (size_t c = 0; c < kClasses; ++c) {
      free_list(head[c]);
      head[c] = nullptr;
      count[c] = 0;
    }
  }

  void* take(size_t c) {
    if (gone) return ::operator new((c + 1) * kGrain);
    if (!head[c]) {
      std::lock_guard lock(g_depot.mutex);
      auto& bunches = g_depot.bunches[c];
      if (!bunches.empty()) {
        head[c] = bunches.back();
        bunches.pop_back();
        count[c] = kBunch;
      }
    }
    if (FreeBlock* b = head[c]) {
      head[c] = b->next;
      --count[c];
      return b;
    }
    return ::operator new((c + 1) * kGrain);
  }

  void give(size_t c, void* p) {
    if (gone) return ::operator delete(p);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = head[c];
    head[c] = b;
    if (++count[c] < 2 * kBunch) return;
    // Keep one bunch here, hand the other to whichever thread allocates.
    FreeBlock* bunch = head[c];
    FreeBlock* last = bunch;
    for (size_t i = 1; i < kBunch; ++i) last = last->next;
    head[c] = last->next;
    last->next = nullptr;
    count[c] -= kBunch;
    {
      std::lock_guard lock(g_depot.mutex);
      auto& bunches = g_depot.bunches[c];
      if (bunches.size() < kDepotBunches) {
        bunches.push_back(bunch);
        return;
      }
    }
    free_list(bunch);
  }
};
thread_local BlockCache t_blocks;

size_t size_class(size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }

}  // namespace

void* Req::operator new(size_t size) {
  const size_t c = size_class(size);
  if (!kPooled || c >= kClasses) return ::operator new(size);
  return t_blocks.take(c);
}

void Req::operator delete(void* p, size_t size) {
  const size_t c = size_class(size);
  if (!kPooled || c >= kClasses) return ::operator delete(p);
  t_blocks.give(c, p);
}

namespace {

std::mutex g_queue_mutex;
std::deque<Task> g_queue;
// UI thread only: tasks already taken from g_queue in one go, oldest first.
// A nested loop started by a handler takes from here first, so order holds.
std::deque<Task> g_ui_queue;
void (*g_waker)() = nullptr;
// Set and cleared on the UI thread; read by posting threads, which then
// wake the UI thread for every batch so an unholdable task is seen.
std::atomic<int> g_holds{0};
Handler g_unholdable = nullptr;

void wake_if(bool was_empty) {
  if ((was_empty || g_holds.load(std::memory_order_relaxed) > 0) && g_waker) g_waker();
}

// Line bytes of the tasks posted and not yet taken by the UI thread.
std::atomic<size_t> g_queued_bytes{0};
size_t g_room_high = 16u << 20;
size_t g_room_low = 8u << 20;
std::mutex g_room_mutex;
std::condition_variable g_room_cv;

void taken(size_t bytes) {
  if (!bytes) return;
  const size_t before = g_queued_bytes.fetch_sub(bytes, std::memory_order_acq_rel);
  if (before > g_room_low && before - bytes <= g_room_low) {
    // Under the lock, so a reader that just found no room is already
    // waiting and cannot miss this.
    { std::lock_guard lock(g_room_mutex); }
    g_room_cv.notify_all();
  }
}

}  // namespace

void set_dispatch_room(size_t high, size_t low) {
  g_room_high = high;
  g_room_low = low;
}

void dispatch_wait_for_room() {
  if (g_queued_bytes.load(std::memory_order_acquire) <= g_room_high ||
      g_holds.load(std::memory_order_relaxed) > 0)
    return;
  std::unique_lock lock(g_room_mutex);
  // Not while commands are held: the end of the link (or a "QUIT") has to
  // be read to pass a hold, however much waits behind it.
  g_room_cv.wait(lock, [] {
    return g_queued_bytes.load(std::memory_order_acquire) <= g_room_low ||
           g_holds.load(std::memory_order_relaxed) > 0;
  });
}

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
  size_t bytes = 0;
  for (const auto& t : tasks) bytes += t.bytes;
  // Counted before they can be taken, so the count never dips below zero.
  g_queued_bytes.fetch_add(bytes, std::memory_order_acq_rel);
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
  taken(out.bytes);
  return true;
}

void hold_commands() {
  if (g_holds.fetch_add(1, std::memory_order_relaxed) == 0) {
    { std::lock_guard lock(g_room_mutex); }
    g_room_cv.notify_all();
  }
}

void release_commands() {
  if (g_holds.fetch_sub(1, std::memory_order_relaxed) == 1 && g_waker) g_waker();
}

bool commands_held() { return g_holds.load(std::memory_order_relaxed) > 0; }

void set_dispatch_unholdable(Handler h) { g_unholdable = h; }

bool dispatch_take_unholdable(Task& out) {
  if (!g_unholdable) return false;
  auto take_from = [&](std::deque<Task>& q) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (it->handler != g_unholdable) continue;
      out = std::move(*it);
      q.erase(it);
      taken(out.bytes);
      return true;
    }
    return false;
  };
  if (take_from(g_ui_queue)) return true;
  std::lock_guard lock(g_queue_mutex);
  return take_from(g_queue);
}

void dispatch_run_pending() {
  Task t;
  while (!commands_held() && dispatch_take(t)) {
    if (t.handler) t.handler(t.w, std::move(t.req));
    t.req.reset();
  }
}

}  // namespace kivo
