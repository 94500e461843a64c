// Drawing a worker's outcome from the configured rates.

#include <gtest/gtest.h>

#include "worker.hpp"

namespace queue_sim {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome, outside the unnamed one.
void PrintTo(Outcome o, std::ostream* os) {
  *os << (o == Outcome::Done ? "Done" : o == Outcome::Failed ? "Failed" : "Abandoned");
}

namespace {

TEST(Outcome, DrawMapsToRates) {
  struct Case {
    double u, fail, abandon;
    Outcome want;
  };
  // The limits are strict: 0.02 is not below abandon 0.02, so it falls through to Failed. With all
  // three at 0.5, 0.5 < 0.5 fails and 0.5 < 1.0 holds, again Failed.
  const std::vector<Case> cases = {
      {0.0, 0.1, 0.02, Outcome::Abandoned},  {0.019, 0.1, 0.02, Outcome::Abandoned},
      {0.02, 0.1, 0.02, Outcome::Failed},    {0.119, 0.1, 0.02, Outcome::Failed},
      {0.1201, 0.1, 0.02, Outcome::Done},    {0.999, 0.1, 0.02, Outcome::Done},
      {0.0, 0.0, 0.0, Outcome::Done},        {0.999, 1.0, 0.0, Outcome::Failed},
      {0.999, 0.0, 1.0, Outcome::Abandoned}, {0.5, 0.5, 0.5, Outcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "u=" << c.u << " fail=" << c.fail << " abandon=" << c.abandon);
    EXPECT_EQ(pickOutcome(c.u, c.fail, c.abandon), c.want);
  }
}

}  // namespace
}  // namespace queue_sim
