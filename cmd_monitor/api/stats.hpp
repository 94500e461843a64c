#pragma once
// Statistics of a collection as /api/stats reports them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/datetime.hpp"

namespace monitor {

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

}  // namespace monitor
