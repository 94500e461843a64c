// The admission of large replies and the handler pool's bounded queue: what is refused, and that
// refusal ends when what held the room is let go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/worker_pool.hpp"
#include "http/limits.hpp"
#include "http/reply_budget.hpp"

namespace monitor {
namespace {

TEST(ReplyBudget, LargeBuildsAreRefusedPastTheBudgetOrTheCount) {
  const size_t budget = ServerLimits{}.replyBudgetBytes;
  ReplyBudget replies(budget);
  replies.noteLargeReply(budget / 4);
  struct Case {
    const char* name;
    size_t heldBefore;  // bytes already held by replies being sent
    bool granted;
  };
  const std::vector<Case> cases = {
      {"nothing held", 0, true},
      {"room for one more", budget / 2, true},
      {"exactly full with this one", budget - budget / 4, true},
      {"one byte too many", budget - budget / 4 + 1, false},
      {"a single reply larger than the budget", budget * 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ReplyReservation> sending;
    if (c.heldBefore != 0) sending.emplace(replies, c.heldBefore);
    const LargeBuildPermit permit(replies);
    EXPECT_EQ(permit.granted(), c.granted);
    // A granted permit holds its likely size until it ends.
    EXPECT_EQ(replies.held(), c.heldBefore + (c.granted ? budget / 4 : 0));
  }
  EXPECT_EQ(replies.held(), 0u);

  // Nothing held, an estimate over the budget: one build still goes through, alone.
  replies.noteLargeReply(budget * 2);
  {
    const LargeBuildPermit first(replies);
    EXPECT_TRUE(first.granted());
    const LargeBuildPermit second(replies);
    EXPECT_FALSE(second.granted());
  }
  replies.noteLargeReply(1);
  std::vector<std::unique_ptr<LargeBuildPermit>> builds;
  for (int i = 0; i < kMaxLargeBuilds; ++i) {
    builds.push_back(std::make_unique<LargeBuildPermit>(replies));
    EXPECT_TRUE(builds.back()->granted()) << i;
  }
  EXPECT_FALSE(LargeBuildPermit(replies).granted());
  builds.pop_back();
  EXPECT_TRUE(LargeBuildPermit(replies).granted());
  builds.clear();
  EXPECT_EQ(replies.held(), 0u);
}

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
