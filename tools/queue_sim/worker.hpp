#pragma once
// Simulated worker nodes. The single steps (claim a pending row, finish or give back a claimed
// row) are free functions over one collection handle; `Simulation` runs many workers, each a thread
// with its own pooled client, that claim, hold, and finish rows until told to stop.
//
// A claim is one findAndModify, which MongoDB applies atomically, so two workers never hold the
// same row. FerretDB (the local test database) does not: it reads, then writes by _id. Claims made
// from one process therefore take turns per collection, which keeps this process's workers apart
// on any server; claimers in separate processes are kept apart only by an atomic server.
// A finishing write carries the claim in its filter (`_id`, `claimedBy`, status "in_progress"),
// so it does nothing to a row that was taken back (reclaimed or retried) meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mongo.hpp"
#include "seed.hpp"

namespace queue_sim {

// A row held by a worker.
struct ClaimedRow {
  std::string collection;
  int64_t srNo = 0;       // 0 when the document has no integer srNo
  BsonPtr id;             // {"_id": the document's own _id}
  int64_t claimedAt = 0;  // the claim's time as written, milliseconds since the epoch
  int64_t attempts = 0;   // attempts after the claim; 0 when the document has no integer count
};

// Claims the pending row with the lowest srNo: sets status "in_progress", claimedBy `workerId`,
// claimedAt and updatedAt now, and adds 1 to attempts. Nothing when no row is pending. One
// findAndModify: on MongoDB (and mongo-java-server) it is atomic, so no two claims anywhere take
// one row. With `takeTurns`, claims from this process on one collection also wait for each other,
// which keeps them apart on FerretDB, whose findAndModify is not atomic (claims from other
// processes can still collide there).
[[nodiscard]] Result<std::optional<ClaimedRow>> claimRow(mongoc_collection_t* coll,
                                                         std::string_view workerId,
                                                         bool takeTurns = true);

enum class Outcome { Done, Failed, Abandoned };

// Records the outcome of a row claimed by `workerId`: Done sets status "done", doneAt and
// updatedAt to `now` (milliseconds since the epoch) and clears error; Failed sets status "failed",
// error `errorText` and updatedAt; Abandoned writes nothing (the worker vanished). True when the
// write applied or nothing was to be written; false when the row is no longer in progress under
// this claim.
[[nodiscard]] Result<bool> finishRow(mongoc_collection_t* coll, const ClaimedRow& row,
                                     std::string_view workerId, Outcome outcome,
                                     std::string_view errorText = {}, int64_t now = nowMillis());

// Gives a claimed row back on a clean shutdown: status "pending", claimedBy empty, updatedAt now,
// under the same guard as `finishRow`. True when it applied.
[[nodiscard]] Result<bool> releaseRow(mongoc_collection_t* coll, const ClaimedRow& row,
                                      std::string_view workerId);

// Maps a uniform draw `u` in [0, 1) to an outcome: Abandoned below `abandonRate`, Failed below
// `abandonRate + failRate`, Done otherwise.
Outcome pickOutcome(double u, double failRate, double abandonRate);

// The error texts a failing worker reports.
std::span<const std::string_view> failureMessages();

// One step a worker took, as it was written to the row. For the callers that keep a ledger of the
// simulation (tests that check what else changed the rows).
struct WorkEvent {
  enum class Kind {
    Claimed,    // at = claimedAt written, attempts = the count after the claim
    Done,       // at = doneAt written
    Failed,     // error = the text written
    Abandoned,  // nothing written; the row stays in progress under workerId
    Lost,       // the finish found the claim taken back; nothing written
    Released,   // given back to pending at shutdown
  };
  Kind kind;
  std::string collection;
  int64_t srNo = 0;
  std::string workerId;
  int64_t at = 0;
  int64_t attempts = 0;
  std::string error;
};

struct WorkOptions {
  std::vector<std::string> collections = kQueueCollections;  // tried in turn
  int workers = 6;
  double failRate = 0.1;
  double abandonRate = 0.02;
  std::chrono::milliseconds minHold{300};
  std::chrono::milliseconds maxHold{3000};
  std::chrono::milliseconds idlePoll{500};       // wait when no row is pending
  std::chrono::milliseconds errorBackoff{1000};  // wait after a database error
  bool claimTurns = true;                        // claims take turns in this process (see claimRow)
  uint64_t randomSeed = std::random_device{}();
  // Called from the worker threads after each step that succeeded (may be empty). A step that
  // failed with a database error is reported to the error sink instead.
  std::function<void(const WorkEvent&)> onEvent;
};

struct WorkCounts {
  int64_t claimed = 0;
  int64_t done = 0;
  int64_t failed = 0;
  int64_t abandoned = 0;
  int64_t lost = 0;      // finished after the claim had been taken back; nothing written
  int64_t released = 0;  // given back to pending at shutdown
  int64_t errors = 0;    // database errors (the worker waits and goes on)
};

// Worker nodes named "node-N/P" (N = 1..workers, P a pid-like number that changes when the node
// "restarts" after abandoning a row). Each loops: claim a row from the next collection in turn
// (trying the others when it has none pending), hold it a random time in [minHold, maxHold], then
// finish it with an outcome drawn by `pickOutcome`; with nothing pending it polls every idlePoll.
// Database errors are passed to `onError` (from worker threads; may be empty) and counted.
class Simulation {
 public:
  using ErrorSink = std::function<void(std::string_view message)>;

  // Starts the workers at once. `pool` must allow at least `workers` clients and outlive this.
  Simulation(mongoc_client_pool_t* pool, WorkOptions options, ErrorSink onError = {});
  // Stops as `stop` does.
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Asks every worker to stop and waits for them: a worker holding a row gives it back
  // (`releaseRow`), one waiting wakes at once. Idempotent.
  void stop();

  // Totals so far; safe from any thread.
  WorkCounts counts() const;

 private:
  struct Counters {
    std::atomic<int64_t> claimed{0}, done{0}, failed{0}, abandoned{0}, lost{0}, released{0},
        errors{0};
  };
  void runWorker(std::stop_token stop, int node);
  void report(std::string_view message);

  mongoc_client_pool_t* pool_;
  WorkOptions options_;
  ErrorSink onError_;
  Counters counters_;
  std::vector<std::jthread> threads_;
};

}  // namespace queue_sim
