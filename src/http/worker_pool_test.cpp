#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace quarvel::http {
namespace {

// A task that blocks must never hold up the next one: the pool grows.
TEST(WorkerPool, BlockedTasksDoNotHoldUpOthers) {
  WorkerPool pool(64, 1);
  std::latch release(1);
  constexpr int kBlocked = 16;
  std::atomic<int> done{0};
  for (int i = 0; i < kBlocked; ++i) {
    pool.post([&] {
      release.wait();
      ++done;
    });
  }
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  // If the pool did not grow this would wait forever; the latch is only
  // released after it ran.
  ran.get_future().wait();
  EXPECT_GE(pool.thread_count(), std::size_t(kBlocked + 1));
  release.count_down();
  while (done.load() != kBlocked) std::this_thread::yield();
}

TEST(WorkerPool, IdleThreadsEndDownToTheKeptOnes) {
  WorkerPool pool(16, 1, std::chrono::milliseconds(20));
  std::latch all(4);
  std::latch go(1);
  for (int i = 0; i < 4; ++i) pool.post([&] { all.count_down(); go.wait(); });
  all.wait();
  go.count_down();
  while (pool.thread_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace quarvel::http
