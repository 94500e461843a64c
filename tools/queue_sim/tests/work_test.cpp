// The worker simulation end to end against the real test database, in process and as the
// queue-sim executable.

#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "helpers.hpp"
#include "seed.hpp"
#include "worker.hpp"

namespace queue_sim {
namespace {

using namespace std::chrono_literals;
using support::allRows;
using support::Database;
using support::QueueSimProcess;

// A failed ASSERT in here leaves this helper and not the calling test, which goes on running with
// the failure recorded. The lease ends on return, so the client is back in the pool before the
// simulation starts.
void seed(mongoc_client_pool_t* pool, std::vector<std::string> colls, int64_t rows) {
  ClientLease lease(pool);
  SeedOptions options;
  options.rows = rows;
  options.collections = std::move(colls);
  auto seeded = seedCollections(lease.get(), options);
  ASSERT_TRUE(seeded) << seeded.error();
}

// Waits until `done` holds for the simulation's counts; false after `timeout`.
bool waitFor(const Simulation& sim, const std::function<bool(const WorkCounts&)>& done,
             std::chrono::seconds timeout = 60s) {
  // The steady clock keeps the timeout right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(sim.counts())) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, because the counts may have reached the goal during the final sleep.
  return done(sim.counts());
}

// Short holds and polls keep the tests fast. With a fixed randomSeed, each node number draws from
// the same random sequence on every run, though which worker gets which row still depends on
// timing.
WorkOptions quick(double failRate, double abandonRate) {
  return WorkOptions{.workers = 4,
                     .failRate = failRate,
                     .abandonRate = abandonRate,
                     .minHold = 0ms,
                     .maxHold = 5ms,
                     .idlePoll = 20ms,
                     .errorBackoff = 100ms,
                     .randomSeed = 7,
                     .onEvent = {}};
}

struct OutcomeCase {
  std::string name;
  double failRate, abandonRate;
  std::string status;  // of every row afterwards
};

TEST(Simulation, EveryRowEndsWithTheDrawnOutcome) {
  // Rows per collection. The default options cover two collections, so the totals below are 2 * 30
  // = 60.
  constexpr int64_t kRows = 30;
  const std::vector<OutcomeCase> cases = {
      {"all done", 0, 0, "done"},
      {"all failed", 1, 0, "failed"},
      {"all abandoned", 0, 1, "in_progress"},
  };
  Database db(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ClientLease lease(db.pool());
      SeedOptions fresh;
      fresh.rows = kRows;
      // From the second case on, the collections still hold the rows of the case before, and a
      // seed without force would be refused.
      fresh.force = true;
      auto seeded = seedCollections(lease.get(), fresh);
      ASSERT_TRUE(seeded) << seeded.error();
    }
    std::vector<std::string> errors;
    std::mutex errorsMutex;
    // The callback runs on the worker threads, possibly on several at once, so the vector needs a
    // lock.
    Simulation sim(db.pool(), quick(c.failRate, c.abandonRate), [&](std::string_view m) {
      std::lock_guard lock(errorsMutex);
      errors.emplace_back(m);
    });
    // Waits on the outcomes and not on claimed, which is counted before the hold begins: at 60
    // claims some rows could still be in a worker's hands.
    const bool finished = waitFor(
        sim, [&](const WorkCounts& n) { return n.done + n.failed + n.abandoned >= 2 * kRows; });
    // Stops before the assertion so that the workers have been joined either way. From here on the
    // counts are final and errors can be read without the mutex.
    sim.stop();
    ASSERT_TRUE(finished) << "claimed " << sim.counts().claimed;
    const WorkCounts n = sim.counts();
    // Exactly 60 claims for 60 rows: a row handed out twice would push the number higher.
    EXPECT_EQ(n.claimed, 2 * kRows);
    EXPECT_EQ(n.errors, 0) << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(n.lost, 0);
    EXPECT_EQ(n.released, 0);

    ClientLease lease(db.pool());
    std::set<std::string> claimants;
    for (const std::string coll : {"faculty", "student"}) {
      auto rows = allRows(lease.get(), coll);
      ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
      for (const auto& row : rows) {
        SCOPED_TRACE(coll + " srNo " + std::to_string(row.SrNo));
        EXPECT_EQ(row.Status, c.status);
        EXPECT_EQ(row.Attempts, 1);
        EXPECT_TRUE(row.ClaimedBy.starts_with("node-")) << row.ClaimedBy;
        EXPECT_FALSE(row.ClaimedAt.isZero());
        // finishRow sets doneAt for Done alone, so failed and abandoned rows must still have a
        // zero time.
        EXPECT_EQ(row.DoneAt.isZero(), c.status != "done");
        if (c.status == "failed") {
          // Both calls return a span over the same static array, which is what makes comparing the
          // two iterators valid.
          EXPECT_NE(std::ranges::find(failureMessages(), row.Error), failureMessages().end())
              << row.Error;
        } else {
          EXPECT_EQ(row.Error, "");
        }
        claimants.insert(row.ClaimedBy);
      }
    }
    if (c.status == "in_progress") {
      // A node that abandons a row comes back as a new process, so no name holds two rows.
      EXPECT_EQ(claimants.size(), static_cast<size_t>(2 * kRows));
    } else {
      // Without abandonment the four workers keep their first name, so four is the ceiling. At
      // least two names show that the work was shared.
      EXPECT_GE(claimants.size(), 2u);
      EXPECT_LE(claimants.size(), 4u);
    }
  }
}

TEST(Simulation, StopGivesHeldRowsBackPromptly) {
  Database db(4);
  seed(db.pool(), {"faculty"}, 10);
  WorkOptions holdLong = quick(0, 0);
  holdLong.workers = 3;
  holdLong.collections = {"faculty"};
  // No hold can end within the test, so each of the three workers claims one row and claimed stays
  // at 3.
  holdLong.minHold = holdLong.maxHold = 10min;
  Simulation sim(db.pool(), holdLong);
  ASSERT_TRUE(waitFor(sim, [](const WorkCounts& n) { return n.claimed == 3; }));

  const auto started = std::chrono::steady_clock::now();
  sim.stop();
  // Far below the ten-minute hold, so the stop request must have woken the waiting workers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const WorkCounts n = sim.counts();
  EXPECT_EQ(n.released, 3);
  EXPECT_EQ(n.done + n.failed + n.abandoned, 0);

  ClientLease lease(db.pool());
  // Giving a row back does not undo the attempt that its claim counted: three rows keep 1 and
  // seven keep 0, which sums to 3.
  int retried = 0;
  for (const auto& row : allRows(lease.get(), "faculty")) {
    EXPECT_EQ(row.Status, "pending");
    EXPECT_EQ(row.ClaimedBy, "");
    retried += static_cast<int>(row.Attempts);
  }
  EXPECT_EQ(retried, 3);
}

TEST(Simulation, ReclaimedRowIsNotOverwrittenByItsFormerHolder) {
  Database db(3);
  seed(db.pool(), {"student"}, 1);
  WorkOptions slow = quick(0, 0);
  slow.workers = 1;
  slow.collections = {"student"};
  // Long enough for the update below to arrive while the worker is still holding the row.
  slow.minHold = slow.maxHold = 1500ms;
  Simulation sim(db.pool(), slow);
  ASSERT_TRUE(waitFor(sim, [](const WorkCounts& n) { return n.claimed == 1; }));
  {
    // The monitor's reclaim, while the worker still holds the row; then another node takes it.
    ClientLease lease(db.pool());
    // The status stays in_progress and just claimedBy changes, so it is the worker's name in the
    // filter that has to stop the late write.
    support::updateById(lease.get(), "student", 1,
                        R"({"$set": {"status": "in_progress", "claimedBy": "node-9/1"}})");
  }
  ASSERT_TRUE(waitFor(
      sim, [](const WorkCounts& n) { return n.lost == 1; }, 20s));
  sim.stop();
  // A write that matches no row must be counted as lost and not as done.
  EXPECT_EQ(sim.counts().done, 0);
  ClientLease lease(db.pool());
  auto rows = allRows(lease.get(), "student");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "in_progress");
  EXPECT_EQ(rows[0].ClaimedBy, "node-9/1");
  EXPECT_TRUE(rows[0].DoneAt.isZero());
}

TEST(WorkCommand, PrintsProgressAndStopsCleanlyOnSignals) {
  Database db(1);
  // Seeded once for both signals. The 400 rows are far more than three workers with holds of 50 ms
  // or more get through before the first signal, so the second run finds work too.
  seed(db.pool(), {"faculty", "student"}, 200);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    QueueSimProcess work({"work", "--uri", db.uri(), "--workers", "3", "--min-ms", "50", "--max-ms",
                          "100", "--abandon-rate", "0", "--progress", "0.3"});
    // Wait for a progress line that shows work done.
    bool progressed = false;
    for (int n = 0; n < 200 && !progressed; ++n) {
      auto line = work.process().readStdoutLine(10s);
      ASSERT_TRUE(line) << work.stderrText();
      // Lines without "claimed=" and lines still showing zero are passed over until a real count
      // appears.
      progressed = line->find("claimed=") != std::string::npos &&
                   line->find("claimed=0 ") == std::string::npos;
    }
    ASSERT_TRUE(progressed);
    work.process().signal(sig);
    EXPECT_EQ(work.waitExit(20s), 0) << work.stderrText();
    auto rest = work.stdoutLines(5s);
    ASSERT_FALSE(rest.empty());
    // The summary has to be the last line printed, after the workers have been stopped.
    EXPECT_NE(rest.back().find("stopped: claimed="), std::string::npos) << rest.back();
  }
  // Stopped workers leave no row in progress: anything held was given back.
  ClientLease lease(db.pool());
  for (const std::string coll : {"faculty", "student"}) {
    for (const auto& row : allRows(lease.get(), coll)) {
      EXPECT_NE(row.Status, "in_progress") << coll << " srNo " << row.SrNo;
    }
  }
}

TEST(WorkCommand, DurationEndsTheRunAndBadOptionsExitWithUsage) {
  Database db(1);
  seed(db.pool(), {"faculty"}, 5);
  // Five rows with holds of at most 10 ms are finished well within the second, so the run then
  // idles until the duration ends it.
  QueueSimProcess timed({"work", "--uri", db.uri(), "--coll", "faculty", "--duration", "1",
                         "--min-ms", "0", "--max-ms", "10", "--abandon-rate", "0"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(timed.waitExit(20s), 0) << timed.stderrText();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  ClientLease lease(db.pool());
  for (const auto& row : allRows(lease.get(), "faculty")) {
    // The fail rate is left at its default, so either final status is accepted; with abandonment
    // off, no row may remain claimed.
    EXPECT_TRUE(row.Status == "done" || row.Status == "failed") << row.Status;
  }

  QueueSimProcess bad({"work", "--uri", db.uri(), "--fail-rate", "1.5"});
  // Usage errors exit with 2, apart from the 1 that a refused or failed seed returns.
  EXPECT_EQ(bad.waitExit(20s), 2);
  EXPECT_NE(bad.stderrText().find("--fail-rate"), std::string::npos) << bad.stderrText();
}

}  // namespace
}  // namespace queue_sim
