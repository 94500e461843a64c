#pragma once
// Statistics of a collection as /api/stats reports them, and the counts of /api/stats-all.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/datetime.hpp"
#include "base/error.hpp"
#include "base/request_context.hpp"

namespace monitor {

struct Pool;  // store/db.hpp

// Statistics of one collection, as /api/stats reports them.
struct Stats {
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t InProgress = 0;
  int64_t Done = 0;
  int64_t Failed = 0;
  // claimedBy of rows in progress -> number of rows; looked up by views, without a copy
  std::map<std::string, int64_t, std::less<>> Nodes;
  DateTime Updated;
  int32_t UpdatedOffset = 0;  // the local zone's offset at Updated, in seconds east of UTC
};

// Writes Stats as one JSON object, keys in field order.
std::string encodeStats(const Stats& s);

// Per-status counts of a collection of database "vorn", counted by the database: a key for each
// of kStatuses, and "total", are always present. A collection that cannot be counted gives the
// database's error, never zeros: a missing collection counts as empty.
[[nodiscard]] Result<std::map<std::string, int64_t>> collCounts(Pool* pool,
                                                                const RequestContext& ctx,
                                                                const std::string& collection);

// One collection's counts as /api/stats-all writes them: {"done":1,...,"total":9}, or
// {"error":"..."} for a collection that could not be counted (never zeros that would read as an
// empty queue).
void appendCollCounts(std::string& out, const Result<std::map<std::string, int64_t>>& counts);

}  // namespace monitor
