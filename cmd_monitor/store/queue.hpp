#pragma once
// The queue's figures, counted by the database, and the operator's writes to it: requeueing
// failed rows and reclaiming stale claims. Each takes a collection of database "vorn" and a
// request's context, like every database operation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/metrics.hpp"
#include "base/request_context.hpp"
#include "store/db.hpp"

namespace monitor {

// The number of rows per stored status of a collection, counted by one aggregation: one pair per
// status value found, the status "" for rows whose status is missing or not a text.
[[nodiscard]] Result<std::vector<std::pair<std::string, int64_t>>> countByStatus(
    Pool* pool, const RequestContext& ctx, const std::string& collection);

// One collection's figures for a scrape, never a read of every row: the rows per status and the
// age of the oldest claim in progress (two small aggregations), and the stale claims at
// kStaleClaimMinutes (the rows in progress, judged by claimTimeBefore). `ok` is false when any of
// them failed.
QueueSample readQueueSample(Pool* pool, const RequestContext& ctx, const std::string& collection);

// Sets failed rows back to the queued status, with an empty claim and error and `updatedAt` set to
// now: the one row whose _id is `srNo`, whatever its status, as the operator asked for it by
// number. One update command.
[[nodiscard]] Result<UpdateCounts> requeueRow(Pool* pool, const RequestContext& ctx,
                                              const std::string& collection, int64_t srNo);

// A row as an action found it when it left the row alone.
struct RowNow {
  bool found = false;
  std::string status;     // the stored status ("" when not a text)
  std::string claimedBy;  // the stored claim ("" when none or not a text)
};

// requeueRow held to what the caller saw: the row changes only while its status is still `seen`.
// When it did not change, `now` says what the row is instead (read after the update).
struct GuardedRequeue {
  UpdateCounts counts;
  RowNow now;
};
[[nodiscard]] Result<GuardedRequeue> requeueRowIf(Pool* pool, const RequestContext& ctx,
                                                  const std::string& collection, int64_t srNo,
                                                  const std::string& seen);

// Rows an action on a set handles per update command: on the slow local test database a batch
// takes about a second, well within one command's deadline.
inline constexpr size_t kActionBatch = 200;

// How an action on a set of rows ended. Each batch is one update command under a context of its
// own; only the batches that answered are counted. When `stop` is set, the action ended early:
// the batch then in flight (at most kActionBatch rows) may or may not have been applied.
struct BatchRun {
  int64_t total = 0;    // rows in the set as it was read or given
  int64_t changed = 0;  // changed by the batches that answered
  int64_t left = 0;     // in those batches, rows that no longer fitted: changed meanwhile
  std::optional<Error> stop;
};

// What a batched action needs besides its rows: a fresh context for each database command, the
// context of the action as a whole (checked between batches: its deadline, its client), and who
// hears of the progress after each batch (may be empty).
struct BatchPlan {
  std::function<RequestContext()> commandContext;
  const RequestContext* whole = nullptr;
  std::function<void(const BatchRun&)> progress;
};

// Requeues failed rows, in batches, each row only while it is still failed: the rows whose _id is
// in `srNos`, or every failed row (read first) when `srNos` is empty. Fails only when the rows
// could not be read at all; a failure after that is the run's `stop`.
[[nodiscard]] Result<BatchRun> requeueFailed(Pool* pool, const std::string& collection,
                                             const std::optional<std::vector<int64_t>>& srNos,
                                             const BatchPlan& plan);

// Sets rows in progress whose claim is older than `minutes` (claimTimeBefore, the one rule for
// stale claims) back to the queued status, with an empty claim and `updatedAt` set to now. The rows
// in progress are read, judged, and requeued by _id, each only while it still holds the claim it
// was judged by, in batches as requeueFailed.
[[nodiscard]] Result<BatchRun> reclaimStale(Pool* pool, const std::string& collection,
                                            int64_t minutes, const BatchPlan& plan);

}  // namespace monitor
