// The claim and finish steps against the real test database.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "helpers.hpp"
#include "seed.hpp"
#include "worker.hpp"

namespace queue_sim {
namespace {

using support::allRows;
using support::Database;
using support::updateById;

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, not the
// calling test. Force stays off, so the collection must be empty beforehand.
void seed(mongoc_client_pool_t* pool, const std::string& coll, int64_t rows) {
  ClientLease lease(pool);
  SeedOptions options;
  options.rows = rows;
  options.collections = {coll};
  auto seeded = seedCollections(lease.get(), options);
  ASSERT_TRUE(seeded) << seeded.error();
}

void claimConcurrently(bool takeTurns) {
  constexpr int kRows = 200;
  constexpr int kClaimers = 8;
  Database db(kClaimers + 1);
  seed(db.pool(), "faculty", kRows);
  // Each claimer, on its own client, claims until none is pending, and keeps what it got.
  std::vector<std::vector<int64_t>> got(kClaimers);
  std::vector<std::string> errors(kClaimers);
  {
    std::vector<std::jthread> claimers;
    for (int k = 0; k < kClaimers; ++k) {
      claimers.emplace_back([&, k] {
        ClientLease lease(db.pool());
        CollectionPtr coll = collection(lease.get(), "faculty");
        const std::string id = "claimer-" + std::to_string(k);
        for (int n = 0; n <= kRows; ++n) {  // bounded: no claimer can get more than all rows
          auto claimed = claimRow(coll.get(), id, takeTurns);
          if (!claimed) {
            errors[k] = claimed.error();
            return;
          }
          if (!*claimed) return;
          EXPECT_EQ((*claimed)->collection, "faculty");
          got[k].push_back((*claimed)->srNo);
        }
        errors[k] = "claimed more rows than exist";
      });
    }
  }

  std::map<int64_t, int> claimerOf;
  std::multiset<int64_t> all;
  int busyClaimers = 0;
  for (int k = 0; k < kClaimers; ++k) {
    EXPECT_EQ(errors[k], "") << "claimer " << k;
    busyClaimers += got[k].empty() ? 0 : 1;
    for (int64_t srNo : got[k]) {
      all.insert(srNo);
      claimerOf[srNo] = k;
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kRows)) << "claims in total";
  for (int64_t srNo = 1; srNo <= kRows; ++srNo) {
    EXPECT_EQ(all.count(srNo), 1u) << "times row " << srNo << " was claimed";
  }
  EXPECT_GE(busyClaimers, 2) << "the claimers did not run side by side";

  ClientLease lease(db.pool());
  auto rows = allRows(lease.get(), "faculty");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  for (const auto& row : rows) {
    SCOPED_TRACE("srNo " + std::to_string(row.SrNo));
    EXPECT_EQ(row.Status, "in_progress");
    EXPECT_EQ(row.Attempts, 1);
    ASSERT_TRUE(claimerOf.contains(row.SrNo));
    EXPECT_EQ(row.ClaimedBy, "claimer-" + std::to_string(claimerOf[row.SrNo]));
    EXPECT_FALSE(row.ClaimedAt.isZero());
    EXPECT_EQ(row.UpdatedAt, row.ClaimedAt);
    EXPECT_TRUE(row.DoneAt.isZero());
  }
}

// With claims taking turns in this process, on any server; without, only where the server's
// findAndModify is atomic (on FerretDB two claimers then take one row: see the concurrency test).
TEST(Claim, ConcurrentClaimersTakeEveryRowExactlyOnce) {
  for (const bool takeTurns : {true, false}) {
    SCOPED_TRACE(takeTurns ? "taking turns" : "left to the server");
    if (!takeTurns && !testing_support::testDbAtomicUpdates()) continue;
    claimConcurrently(takeTurns);
  }
}

TEST(Claim, TakesLowestPendingSerialAndNothingWhenNonePending) {
  Database db(2);
  seed(db.pool(), "student", 6);
  ClientLease lease(db.pool());
  // Rows 1 and 3 are not pending; row 4 was retried before (attempts 2).
  updateById(lease.get(), "student", 1, R"({"$set": {"status": "done"}})");
  updateById(lease.get(), "student", 3, R"({"$set": {"status": "failed"}})");
  updateById(lease.get(), "student", 4, R"({"$set": {"attempts": 2}})");
  CollectionPtr coll = collection(lease.get(), "student");

  std::vector<int64_t> order;
  // Four rows can be claimed, so the fifth call should end the loop; the limit of 10 only keeps a
  // faulty claim from looping forever.
  for (int n = 0; n < 10; ++n) {
    auto claimed = claimRow(coll.get(), "node-1/42");
    ASSERT_TRUE(claimed) << claimed.error();
    if (!*claimed) break;
    order.push_back((*claimed)->srNo);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{2, 4, 5, 6}));

  auto rows = allRows(lease.get(), "student");
  ASSERT_EQ(rows.size(), 6u);
  // Index 0 is row 1 and index 2 is row 3. These checks confirm that claiming passed over the
  // finished rows without changing them.
  EXPECT_EQ(rows[0].Status, "done");
  EXPECT_EQ(rows[2].Status, "failed");
  EXPECT_EQ(rows[2].Attempts, 0);
  EXPECT_EQ(rows[3].Attempts, 3);  // incremented, not reset
  EXPECT_EQ(rows[3].ClaimedBy, "node-1/42");

  CollectionPtr empty = collection(lease.get(), "faculty");  // never created
  auto none = claimRow(empty.get(), "node-1/42");
  // A missing collection must look like an empty queue: a successful result with no row, not an
  // error.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

// What happens to a claimed row between the claim and the worker's finishing write.
struct FinishCase {
  std::string name;
  std::string meddle;  // update applied to the row after the claim; empty: none
  Outcome outcome;
  // The value finishRow is expected to return. It is true for an abandoned row as well, although
  // nothing is written then.
  bool applies;
  std::string status;  // afterwards
  std::string claimedBy;
  std::string error;
};

// The cases with a changed row show that both parts of the claim count. Another node's claim
// leaves the status in_progress but changes the owner, while a repeated write finds the same owner
// but the status already done.
TEST(Finish, AppliesOnlyWhileTheClaimHolds) {
  const std::string kMe = "node-2/777";
  const std::vector<FinishCase> cases = {
      {"done", "", Outcome::Done, true, "done", kMe, ""},
      {"failed", "", Outcome::Failed, true, "failed", kMe, "SMTP 550: mailbox unavailable"},
      {"abandoned writes nothing", "", Outcome::Abandoned, true, "in_progress", kMe, ""},
      {"reclaimed by the monitor", R"({"$set": {"status": "pending", "claimedBy": ""}})",
       Outcome::Done, false, "pending", "", ""},
      {"reclaimed then claimed by another node",
       R"({"$set": {"status": "in_progress", "claimedBy": "node-5/9"}})", Outcome::Failed, false,
       "in_progress", "node-5/9", ""},
      {"already finished (a repeated write)",
       R"({"$set": {"status": "done", "claimedBy": "node-2/777"}})", Outcome::Failed, false, "done",
       kMe, ""},
  };
  Database db(2);
  ClientLease lease(db.pool());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has a one-row queue of its own.
    const std::string name = "finish" + std::to_string(i);
    // Seeding without force refuses a collection that holds documents, hence a new name for each
    // case.
    seed(db.pool(), name, 1);
    CollectionPtr coll = collection(lease.get(), name);
    auto claimed = claimRow(coll.get(), kMe);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_TRUE(claimed->has_value());
    const ClaimedRow& row = **claimed;
    ASSERT_EQ(row.srNo, 1);
    // The claimed row was read before this update, so finishRow works from an outdated copy, as a
    // slow worker would.
    if (!c.meddle.empty()) updateById(lease.get(), name, 1, c.meddle);

    auto finished = finishRow(coll.get(), row, kMe, c.outcome,
                              c.outcome == Outcome::Failed ? "SMTP 550: mailbox unavailable" : "");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, c.applies);

    auto rows = allRows(lease.get(), name);
    ASSERT_EQ(rows.size(), 1u);
    const auto& after = rows[0];
    EXPECT_EQ(after.Status, c.status);
    EXPECT_EQ(after.ClaimedBy, c.claimedBy);
    EXPECT_EQ(after.Error, c.error);
    EXPECT_EQ(after.Attempts, 1);
    // Only an applied Done sets the finish time. In the repeated-write case the status was set to
    // done by hand, so the time must still be zero.
    EXPECT_EQ(after.DoneAt.isZero(), !(c.applies && c.outcome == Outcome::Done));
  }
}

TEST(Release, GivesTheRowBackOnlyWhileTheClaimHolds) {
  Database db(2);
  seed(db.pool(), "faculty", 2);
  ClientLease lease(db.pool());
  CollectionPtr coll = collection(lease.get(), "faculty");

  auto first = claimRow(coll.get(), "node-1/10");
  ASSERT_TRUE(first && first->has_value());
  auto released = releaseRow(coll.get(), **first, "node-1/10");
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE(*released);
  // Releasing twice is not an error; the second call reports false because the row is no longer
  // held.
  auto again = releaseRow(coll.get(), **first, "node-1/10");  // no longer claimed
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);

  auto rows = allRows(lease.get(), "faculty");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "pending");
  EXPECT_EQ(rows[0].ClaimedBy, "");
  // Giving a row back does not undo the attempt counted by the claim.
  EXPECT_EQ(rows[0].Attempts, 1);
  EXPECT_EQ(rows[1].Status, "pending");
  EXPECT_EQ(rows[1].Attempts, 0);

  // The released row is the next one claimed.
  auto next = claimRow(coll.get(), "node-3/11");
  ASSERT_TRUE(next && next->has_value());
  // Row 2 is pending as well and has never been tried, yet row 1 comes first because the lowest
  // serial wins, whatever the attempts.
  EXPECT_EQ((*next)->srNo, 1);
}

}  // namespace
}  // namespace queue_sim
