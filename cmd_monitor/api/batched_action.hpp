#pragma once
// What the retry and reclaim endpoints share for an action on many rows: the plan of its batches
// (a fresh command deadline for each, the action's own time limit, its progress under the client's
// token) and the one line that tells how it ended.

#include <chrono>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "store/queue.hpp"

namespace monitor {

class App;

// How long an action on many rows may run as a whole; each of its commands has the request's
// own deadline (kRequestTimeout) afresh. Where rows are found by the _id index a batch takes
// milliseconds; the test databases scan the collection for each command, and there a reclaim of
// 100,000 stale claims takes about 6 minutes (bench/big_actions.sh).
inline constexpr std::chrono::minutes kActionTimeLimit{15};

// The most rows one action on a set may name: a body of 100,000 serial numbers fits the server's
// limit on request bodies.
inline constexpr size_t kMaxActionSet = 100'000;

// The context of an action as a whole: kActionTimeLimit from the request's start, ended early when
// its client goes away.
RequestContext actionContext(const Request& r);

// The batches' plan for request `r`; where `r` names a valid progress token (query value `op`),
// each batch's figures are published under it. `whole` must outlive the plan.
BatchPlan batchPlan(App& app, const Request& r, const RequestContext& whole);

// Publishes the end of the run under the request's token, if any.
void finishProgress(App& app, const Request& r, const BatchRun& run);

// 1234567 as "1,234,567".
std::string groupedCount(int64_t n);

// The end of a run that stopped: "<verb> 1,000 of 2,000 <what>; then <why>; ...".
std::string stoppedText(std::string_view verb, std::string_view what, const BatchRun& run);

}  // namespace monitor
