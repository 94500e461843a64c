#pragma once
// The HTTP endpoints. Each is a plain function of the request (and the process-wide state) that
// fills in the response; none touches a socket.

#include <string_view>

#include "http/hooks.hpp"
#include "http/types.hpp"

namespace monitor {

// The dashboard page, for "/" and every path no other route takes. Any method; no database.
void handleIndex(Response& w, const Request& r);
// All rows of the active collection as a JSON array (null when there are none).
void handleAPIRows(Response& w, const Request& r);
// Counts per status of the active collection, and rows in progress per worker node.
void handleAPIStats(Response& w, const Request& r);
// The active collection and the counts per status of both collections; always 200, a collection
// that cannot be counted carries its error in place of counts.
void handleAPIStatsAll(Response& w, const Request& r);
// POST: requeue one failed row (srNo=N) or all of them (srNo=all-failed).
void handleAPIRetry(Response& w, const Request& r);
// POST: requeue rows in progress whose claim is older than `minutes` (default
// kStaleClaimMinutes, also for 0 or less).
void handleAPIReclaim(Response& w, const Request& r);
// Makes one of kCollections the active collection.
void handleAPISwitch(Response& w, const Request& r);
// The most recent retries, reclaims and switches as a JSON array, newest first (api/actions.hpp).
// Any method; never cached.
void handleAPIActions(Response& w, const Request& r);
// The Prometheus metrics in the text exposition format 0.0.4: the queue's gauges, read at scrape
// time (they are left out of a collection that cannot be read), and the monitor's own counters.
// Any method; never cached.
void handleMetrics(Response& w, const Request& r);
// 200 "ok" when the database answers a ping within 2 s, else 503 with the driver's error text.
// Any method; never cached.
void handleHealthz(Response& w, const Request& r);

// The route table of these endpoints, for the server: each /api/ path, /metrics and /healthz
// (the last two probe routes) to its handler, handleIndex for every other path.
Routes routes();

}  // namespace monitor
