#pragma once
// The monitor's Prometheus metrics. The counters of requests and database operations live as long
// as the process and may be updated from any thread; each exposition adds what that scrape read
// (the queue's figures, the active collection) and the process's own use of resources.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/facts.hpp"

namespace monitor {

// The route label of requests answered before any route took them (a malformed target, a
// redirect to the clean path).
inline constexpr std::string_view kUnroutedRoute = "none";

// Counts one answered request in monitor_http_requests_total{route,code},
// monitor_http_request_duration_seconds{route} and monitor_http_response_bytes_total{route}.
// `route` must come from a bounded set of values (routeName or kUnroutedRoute), never a raw path.
void observeRequest(std::string_view route, int status, std::chrono::duration<double> took,
                    uint64_t bodyBytes);

// Counts one database operation in monitor_db_operations_total{op,result}, result "ok" or
// "error". `op` is one of a few fixed names ("find", "aggregate", "update", "ping").
void countDbOperation(std::string_view op, bool ok);

// Counts one retry, reclaim or switch in monitor_actions_total{action,outcome}, outcome "ok" or
// "error". `action` is one of "retry", "reclaim", "switch"; never a user.
void countAction(std::string_view action, bool ok);

// Counts one read of all rows of a collection in monitor_rows_reads_total, and the requests it
// served (all that shared it) in monitor_rows_read_requests_total.
void countRowsRead(uint64_t requestsServed);

// Counts one read of the live feed (api/live.hpp) in monitor_live_reads_total.
void countLiveRead();

// The live feed's figures at a scrape.
struct LiveFigures {
  size_t subscribers = 0;
  size_t queuedBytes = 0;
  double intervalSeconds = 0;
};

// What one scrape read of one collection of the queue.
struct QueueSample {
  std::string collection;
  bool ok = false;  // false: the collection could not be read, and the figures are left out
  // Rows per status label (kQueueStatusLabels: each of kStatuses, and "other" for any other or no
  // status), all present when `ok`.
  std::map<std::string, int64_t, std::less<>> rows;
  double oldestClaimAgeSeconds = 0;  // of rows in progress; 0 when none is
  int64_t staleClaims = 0;           // rows in progress claimed more than kStaleClaimMinutes ago
};

// The status labels of vorn_queue_rows, in the order they are written: each of kStatuses, then
// "other".
inline constexpr auto kQueueStatusLabels = [] {
  std::array<std::string_view, kStatuses.size() + 1> labels{};
  for (size_t i = 0; i < kStatuses.size(); ++i) labels[i] = kStatuses[i].name;
  labels.back() = "other";
  return labels;
}();

// The whole exposition in the text format 0.0.4: the counters above, the samples, which
// collection is active, the build and the process's resources.
// `deltaBytes` is the memory kept for row deltas (monitor_row_delta_bytes); `live`, the live
// feed's subscribers (monitor_live_subscribers) and what they have queued.
std::string renderMetrics(const std::vector<QueueSample>& queues, std::string_view active,
                          uint64_t deltaBytes = 0, const LiveFigures& live = {});

}  // namespace monitor
