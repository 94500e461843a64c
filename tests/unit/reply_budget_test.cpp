// The admission of large replies: what is refused, and that refusal ends when what held the room
// is let go.

#include "http/reply_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "http/limits.hpp"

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

}  // namespace
}  // namespace monitor
