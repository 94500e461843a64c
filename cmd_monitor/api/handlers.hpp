#pragma once
// The HTTP endpoints. Each is a plain function of the monitor's state (api/app.hpp) and the
// request that fills in the response; none touches a socket. Their routes, with the rules each
// keeps (methods, who may call it, how an action is logged), are in api/routes.cpp.

#include <string_view>

#include "http/types.hpp"

namespace monitor {

class App;

// The dashboard page, for "/" and every path no other route takes. Any method; no database.
void handleIndex(App& app, Response& w, const Request& r);
// All rows of the active collection as a JSON array (null when there are none).
void handleAPIRows(App& app, Response& w, const Request& r);
// One row of the active collection as stored (srNo=N): every field with its stored kind, and the
// actions on it that the action log holds. JSON; never cached.
void handleAPIRow(App& app, Response& w, const Request& r);
// Counts per status of the active collection, and rows in progress per worker node.
void handleAPIStats(App& app, Response& w, const Request& r);
// The active collection and the counts per status of both collections; always 200, a collection
// that cannot be counted carries its error in place of counts.
void handleAPIStatsAll(App& app, Response& w, const Request& r);
// Requeue one failed row (srNo=N) or all of them (srNo=all-failed).
void handleAPIRetry(App& app, Response& w, const Request& r);
// Requeue the failed rows of a set the client names in the body (serial numbers separated by
// commas, at most kMaxActionSet), each only while still failed, in batches.
void handleAPIRetrySet(App& app, Response& w, const Request& r);
// Requeue rows in progress whose claim is older than `minutes` (default
// kStaleClaimMinutes, also for 0 or less).
void handleAPIReclaim(App& app, Response& w, const Request& r);
// The progress of a running action by its token (query value `op`): JSON {"done","total",
// "running"}; 404 for a token not seen. Any method; never cached.
void handleAPIProgress(App& app, Response& w, const Request& r);
// Makes one of kCollections the active collection.
void handleAPISwitch(App& app, Response& w, const Request& r);
// The most recent retries, reclaims and switches as a JSON array, newest first (api/actions.hpp).
// Any method; never cached.
void handleAPIActions(App& app, Response& w, const Request& r);
// The live feed (api/live.hpp) as a stream of Server-Sent Events, "text/event-stream": a "hello"
// event with the subscriber's id, then one event per read of the live feed, a heartbeat comment
// between them. With `sub` (an id) and `ask` ("whole", "hidden", "shown"), the subscriber's page
// asks that of its stream instead: 200 "ok", or 404 for a subscriber that is gone, 400 for an
// unknown ask. Any method; never cached.
void handleAPILive(App& app, Response& w, const Request& r);
// The Prometheus metrics in the text exposition format 0.0.4: the queue's gauges, read at scrape
// time (they are left out of a collection that cannot be read), and the monitor's own counters.
// Any method; never cached.
void handleMetrics(App& app, Response& w, const Request& r);
// 200 "ok" when the database answers a ping within 2 s, else 503 with the driver's error text.
// Any method; never cached.
void handleHealthz(App& app, Response& w, const Request& r);

}  // namespace monitor
