// The handler pool's bounded queue: what is refused, and that refusal ends once the queue drains.

#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace monitor {
namespace {

TEST(WorkerPool, RefusesJobsBeyondItsQueueAndRunsTheRest) {
  // The pool's threads live as long as the process, so the pool must too.
  auto& pool = *new WorkerPool(2, 3);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, finished{0};
  auto blocking = [&] {
    ++started;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    ++finished;
  };
  // Two run at once, three wait; the sixth is refused.
  EXPECT_TRUE(pool.tryPost(blocking));
  EXPECT_TRUE(pool.tryPost(blocking));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(started, 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.tryPost(blocking)) << i;
  EXPECT_FALSE(pool.tryPost(blocking));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  while (finished < 5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(finished, 5);
  // Room again once the queue has drained.
  EXPECT_TRUE(pool.tryPost([&] { ++finished; }));
  while (finished < 6 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(finished, 6);
}

}  // namespace
}  // namespace monitor
