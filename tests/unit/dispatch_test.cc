#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/dispatch.h"

namespace kivo {
namespace {

struct NumReq : Req {
  explicit NumReq(int n) : n(n) {}
  int n;
};

struct BigReq : Req {
  char bytes[600] = {};  // beyond the pooled sizes
  int n = 0;
};

std::vector<int> g_seen;

void record(webview_t, std::unique_ptr<Req> req) {
  g_seen.push_back(req ? static_cast<NumReq&>(*req).n : -1);
}

std::vector<Task> batch_of(std::initializer_list<int> ns) {
  std::vector<Task> b;
  for (int n : ns) b.push_back(Task{nullptr, record, std::make_unique<NumReq>(n)});
  return b;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch_run_pending();
    g_seen.clear();
    set_dispatch_waker(nullptr);
  }
  void TearDown() override { set_dispatch_waker(nullptr); }
};

TEST_F(DispatchTest, BatchesAndSingleTasksRunInPostingOrder) {
  auto a = batch_of({1, 2, 3});
  launcher_dispatch_batch(a);
  EXPECT_TRUE(a.empty());  // handed over; the vector is ready for the next batch
  launcher_dispatch(nullptr, record, std::make_unique<NumReq>(4));
  auto b = batch_of({5});
  launcher_dispatch_batch(b);
  std::vector<Task> none;
  launcher_dispatch_batch(none);
  launcher_dispatch(nullptr, record, nullptr);
  dispatch_run_pending();
  EXPECT_EQ(g_seen, (std::vector<int>{1, 2, 3, 4, 5, -1}));
}

int g_wakes = 0;
void count_wake() { ++g_wakes; }

TEST_F(DispatchTest, WakesOnlyWhenTheQueueWasEmpty) {
  g_wakes = 0;
  set_dispatch_waker(count_wake);
  auto a = batch_of({1});
  launcher_dispatch_batch(a);
  a = batch_of({2});
  launcher_dispatch_batch(a);
  EXPECT_EQ(g_wakes, 1);
  dispatch_run_pending();
  launcher_dispatch(nullptr, record, std::make_unique<NumReq>(3));
  EXPECT_EQ(g_wakes, 2);
  dispatch_run_pending();
  EXPECT_EQ(g_seen, (std::vector<int>{1, 2, 3}));
}

// A handler that runs a nested loop (a modal dialog, say) runs the tasks
// behind it, and the outer loop carries on after them in order.
void nests(webview_t, std::unique_ptr<Req> req) {
  g_seen.push_back(static_cast<NumReq&>(*req).n);
  auto later = batch_of({30});
  launcher_dispatch_batch(later);
  dispatch_run_pending();
}

TEST_F(DispatchTest, NestedDrainKeepsOrder) {
  std::vector<Task> a = batch_of({1});
  a.push_back(Task{nullptr, nests, std::make_unique<NumReq>(2)});
  auto more = batch_of({3, 4});
  for (auto& t : more) a.push_back(std::move(t));
  launcher_dispatch_batch(a);
  auto b = batch_of({5});
  launcher_dispatch_batch(b);
  dispatch_run_pending();
  EXPECT_EQ(g_seen, (std::vector<int>{1, 2, 3, 4, 5, 30}));
}

void ends(webview_t, std::unique_ptr<Req> req) {
  g_seen.push_back(100 + static_cast<NumReq&>(*req).n);
}

// A hold keeps every command waiting, in order, except the end of the app;
// posting while held wakes the UI thread so that one is seen at once.
TEST_F(DispatchTest, HeldCommandsWaitButTheEndOfTheAppPasses) {
  g_wakes = 0;
  set_dispatch_waker(count_wake);
  set_dispatch_unholdable(ends);
  hold_commands();
  hold_commands();
  auto a = batch_of({1, 2});
  launcher_dispatch_batch(a);
  launcher_dispatch(nullptr, ends, std::make_unique<NumReq>(3));
  EXPECT_EQ(g_wakes, 2);
  dispatch_run_pending();
  EXPECT_TRUE(g_seen.empty());
  Task t;
  ASSERT_TRUE(dispatch_take_unholdable(t));
  t.handler(t.w, std::move(t.req));
  EXPECT_FALSE(dispatch_take_unholdable(t));
  release_commands();
  EXPECT_TRUE(commands_held());
  EXPECT_EQ(g_wakes, 2);
  release_commands();
  EXPECT_FALSE(commands_held());
  EXPECT_EQ(g_wakes, 3);
  dispatch_run_pending();
  EXPECT_EQ(g_seen, (std::vector<int>{103, 1, 2}));
  set_dispatch_unholdable(nullptr);
}

TEST_F(DispatchTest, RecordsMadeOnOneThreadAndFreedOnAnother) {
  // Many rounds, so freed blocks travel back through the shared depot.
  constexpr int kRounds = 200, kPer = 97;
  std::thread reader([] {
    for (int r = 0; r < kRounds; ++r) {
      std::vector<Task> b;
      for (int i = 0; i < kPer; ++i) {
        const int n = r * kPer + i;
        if (i % 7 == 0) {
          auto big = std::make_unique<BigReq>();
          big->n = n;
          b.push_back(Task{nullptr, [](webview_t, std::unique_ptr<Req> req) {
                             g_seen.push_back(static_cast<BigReq&>(*req).n);
                           },
                           std::move(big)});
        } else {
          b.push_back(Task{nullptr, record, std::make_unique<NumReq>(n)});
        }
      }
      launcher_dispatch_batch(b);
    }
  });
  size_t expect = static_cast<size_t>(kRounds) * kPer;
  while (g_seen.size() < expect) {
    dispatch_run_pending();
    std::this_thread::yield();
  }
  reader.join();
  dispatch_run_pending();
  ASSERT_EQ(g_seen.size(), expect);
  for (size_t i = 0; i < expect; ++i) ASSERT_EQ(g_seen[i], static_cast<int>(i));
}

// A reader far ahead of the UI thread waits between reads until the UI
// has worked the queue down, and nothing is lost or reordered meanwhile.
TEST_F(DispatchTest, AReaderFarAheadWaitsForRoom) {
  set_dispatch_room(100, 50);
  constexpr int kBatches = 200;
  std::atomic<int> posted{0};
  std::thread reader([&] {
    for (int i = 0; i < kBatches; ++i) {
      std::vector<Task> b;
      b.push_back(Task{nullptr, record, std::make_unique<NumReq>(i), 40});
      posted.fetch_add(1);
      launcher_dispatch_batch(b);
      dispatch_wait_for_room();
    }
  });
  // Three batches (120 bytes) pass the high mark; the reader then waits
  // until at most one (40 bytes, under the low mark) is left.
  while (posted.load() < 3) std::this_thread::yield();
  int taken = 0;
  Task t;
  while (taken < kBatches) {
    if (!dispatch_take(t)) {
      std::this_thread::yield();
      continue;
    }
    ++taken;
    EXPECT_LE(posted.load() - taken, 3) << "after " << taken;
    t.handler(t.w, std::move(t.req));
  }
  reader.join();
  set_dispatch_room(16u << 20, 8u << 20);
  ASSERT_EQ(g_seen.size(), static_cast<size_t>(kBatches));
  for (int i = 0; i < kBatches; ++i) ASSERT_EQ(g_seen[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace kivo
