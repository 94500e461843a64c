#pragma once
// The queue's figures, counted by the database, and the operator's writes to it: requeueing
// failed rows and reclaiming stale claims. Each takes a collection of database "vorn" and a
// request's context, like every database operation.

#include <cstdint>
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
// now: the one row whose _id is `srNo`, or every failed row when `srNo` is empty. A single row is
// requeued whatever its status, as the operator asked for it by number.
[[nodiscard]] Result<UpdateCounts> requeueRows(Pool* pool, const RequestContext& ctx,
                                               const std::string& collection,
                                               std::optional<int64_t> srNo);

// Sets rows in progress whose claim is older than `minutes` (claimTimeBefore, the one rule for
// stale claims) back to the queued status, with an empty claim and `updatedAt` set to now. The rows
// in progress are read, judged, and requeued by _id, each only while it still holds the claim it
// was judged by, in update commands of at most 500 rows; a failure stops at the batch it hit.
[[nodiscard]] Result<UpdateCounts> reclaimStale(Pool* pool, const RequestContext& ctx,
                                                const std::string& collection, int64_t minutes);

}  // namespace monitor
