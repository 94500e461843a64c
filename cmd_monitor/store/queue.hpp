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

// One collection's figures for a scrape, read with three small aggregations (never a read of
// every row): the rows per status, the age of the oldest claim in progress, and the claims older
// than 15 minutes. `ok` is false when any of them failed.
QueueSample readQueueSample(Pool* pool, const RequestContext& ctx, const std::string& collection);

// Sets failed rows back to "pending", with an empty claim and error and `updatedAt` set to now:
// the one row whose _id is `srNo`, or every failed row when `srNo` is empty. A single row is
// requeued whatever its status, as the operator asked for it by number.
[[nodiscard]] Result<UpdateCounts> requeueRows(Pool* pool, const RequestContext& ctx,
                                               const std::string& collection,
                                               std::optional<int64_t> srNo);

// Sets rows in progress whose claim is older than `minutes` back to "pending", with an empty
// claim and `updatedAt` set to now.
[[nodiscard]] Result<UpdateCounts> reclaimStale(Pool* pool, const RequestContext& ctx,
                                                const std::string& collection, int64_t minutes);

}  // namespace monitor
