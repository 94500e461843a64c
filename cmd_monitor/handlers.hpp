#pragma once
// The HTTP endpoints. Each is a plain function of the request (and the process-wide state) that
// fills in the response; none touches a socket.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "datetime.hpp"
#include "http_types.hpp"
#include "request_context.hpp"

namespace monitor {

// The dashboard page, for "/" and every path no other route takes. Any method; no database.
void handleIndex(Response& w, const Request& r);
// All rows of the active collection as a JSON array (null when there are none).
void handleAPIRows(Response& w, const Request& r);
// Counts per status of the active collection, and rows in progress per worker node.
void handleAPIStats(Response& w, const Request& r);
// The active collection and the counts per status of both collections; never an error.
void handleAPIStatsAll(Response& w, const Request& r);
// POST: requeue one failed row (srNo=N) or all of them (srNo=all-failed).
void handleAPIRetry(Response& w, const Request& r);
// POST: requeue rows in progress whose claim is older than `minutes` (default 15, also
// for 0 or less).
void handleAPIReclaim(Response& w, const Request& r);
// Makes "faculty" or "student" the active collection.
void handleAPISwitch(Response& w, const Request& r);
// The Prometheus metrics in the text exposition format 0.0.4: the queue's gauges, read at scrape
// time (they are left out of a collection that cannot be read), and the monitor's own counters.
// Any method; never cached.
void handleMetrics(Response& w, const Request& r);
// 200 "ok" when the database answers a ping within 2 s, else 503 with the driver's error text.
// Any method; never cached.
void handleHealthz(Response& w, const Request& r);

// The route table: the handler for an exact path, handleIndex for every other one.
Handler route(std::string_view path);
// The pattern of the route that takes `path`: the path itself for a routed one, "/" for every
// path the dashboard takes. A bounded set of values, fit for a metric label.
std::string_view routeName(std::string_view path);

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

// Per-status counts of a collection of database "vorn", counted by the database: the five keys
// "done", "failed", "in_progress", "pending" and "total" are always present. Never fails: a
// collection that cannot be counted gives zeros.
std::map<std::string, int64_t> collCounts(const RequestContext& ctx, const std::string& collection);

// Reads one decimal integer: leading white space skipped (blanks, tabs, vertical tab, form feed,
// carriage return and the Unicode spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), an optional sign, digits; whatever follows is ignored. Nothing when a
// newline comes before the number, when no integer can be read or it is out of the 64-bit range.
std::optional<int64_t> scanInt(std::string_view text);

// True for a request that a page of another site made: Sec-Fetch-Site "cross-site", or an Origin
// whose host and port differ from the request's Host.
bool isCrossSite(const Request& r);

}  // namespace monitor
