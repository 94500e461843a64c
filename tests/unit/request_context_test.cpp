/*
 * Checks RequestContext against a table of deadlines and client states: whether the request counts
 * as done, which reason it gives and how many milliseconds are left. When the deadline has passed
 * and the client has gone as well, the deadline is the reason reported.
 */
#include "base/request_context.hpp"

#include <gtest/gtest.h>

namespace monitor {
namespace {

using Clock = RequestContext::Clock;
using namespace std::chrono_literals;

TEST(RequestContext, DeadlineAndClientGone) {
  struct Case {
    const char* name;
    Clock::duration fromNow;
    bool clientGone;
    bool done;
    const char* reason;  // when done
    // A range, because time runs on between building the context and asking: 10 s may already read
    // as 9,999 ms.
    int64_t minMs, maxMs;
  };
  // A passed deadline still gives maxTimeMS 1: servers read 0 as "no limit".
  const Case cases[] = {
      {"time left", 10s, false, false, "", 9'000, 10'000},
      {"deadline passed", -1s, false, true, "context deadline exceeded", 1, 1},
      {"deadline passed long ago", -1h, false, true, "context deadline exceeded", 1, 1},
      {"client gone", 10s, true, true, "context canceled", 9'000, 10'000},
      {"both", -1s, true, true, "context deadline exceeded", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestContext ctx(Clock::now() + c.fromNow, [gone = c.clientGone] { return gone; });
    EXPECT_EQ(ctx.done(), c.done);
    if (c.done) {
      EXPECT_EQ(ctx.reason(), c.reason);
    }
    EXPECT_GE(ctx.remainingMs(), c.minMs);
    EXPECT_LE(ctx.remainingMs(), c.maxMs);
  }
}

}  // namespace
}  // namespace monitor
