#include <fmt/format.h>

#include <algorithm>

#include "api/actions.hpp"
#include "api/app.hpp"
#include "api/batched_action.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "base/facts.hpp"
#include "store/queue.hpp"

namespace monitor {
namespace {
constexpr std::string_view kRetryUsage = "use srNo=<number> or srNo=all-failed";

// The status a row must still hold for a guarded retry to change it (query value `seen`, the
// status the client showed), nothing when the request sets no guard. A value that is no status
// is refused rather than ignored: the client asked for a guard.
Result<std::optional<std::string>> seenStatus(const Request& r) {
  const std::string seen = r.query("seen");
  if (seen.empty()) return std::nullopt;
  if (std::ranges::find(kQueueStatusLabels, std::string_view(seen)) ==
      std::end(kQueueStatusLabels)) {
    return fail(ErrorKind::InvalidInput, "bad seen: use one of pending, in_progress, done, failed");
  }
  return seen;
}

// What the row is now, for a guarded retry that left it alone.
std::string rowNowText(const RowNow& now) {
  if (!now.found) return "no such row";
  std::string text = fmt::format("it is {} now", now.status.empty() ? "of no status" : now.status);
  if (!now.claimedBy.empty()) text += fmt::format(", claimed by {}", now.claimedBy);
  return text;
}

void writeRun(Response& w, const BatchRun& run, bool counted) {
  const std::string failed(statusOf(StatusRole::Failed)), queued(statusOf(StatusRole::Queued));
  if (run.stop) {
    w.action.outcome = fmt::format("changed={} of {} left={}", run.changed, run.total, run.left);
    // Where nothing was done and nothing new was asked for, the database's own error, as ever.
    if (!counted && run.changed == 0) return writeFailure(w, *run.stop);
    return writeError(w, 500,
                      stoppedText("reset", fmt::format("{} rows to {}", failed, queued), run));
  }
  if (!counted) {
    w.action.outcome = fmt::format("matched={} modified={}", run.total - run.left, run.changed);
    return writeLine(w, fmt::format("reset {} {} rows to {}", run.changed, failed, queued));
  }
  w.action.outcome = fmt::format("changed={} of {} left={}", run.changed, run.total, run.left);
  writeLine(w, fmt::format("reset {} of {} {} rows to {}; {} left as they changed meanwhile",
                           run.changed, run.total, failed, queued, run.left));
}

}  // namespace

void handleAPIRetry(App& app, Response& w, const Request& r) {
  if (auto why = foreignOrigin(r)) return writeError(w, 403, *why);
  const std::string srNo = r.query("srNo");
  if (srNo.empty()) return writeError(w, 400, fmt::format("missing srNo: {}", kRetryUsage));
  const bool all = srNo == "all-failed";
  std::optional<int64_t> number;
  if (!all) {
    number = scanInt(srNo);
    // Such a value names no row; writing nothing is the only safe answer.
    if (!number) return writeError(w, 400, fmt::format("bad srNo: {}", kRetryUsage));
  }
  auto seen = seenStatus(r);
  if (!seen) return writeFailure(w, seen.error());
  const std::string active = app.activeColl();
  w.action.collection = active;
  if (auto why = collectionMismatch(r, active)) return writeError(w, 409, *why);

  if (all) {
    // What the client asked for decides the reply's form: the counts of a guarded run or a
    // progress token get the whole account; a bare request the one line it always got.
    const bool counted = seen->has_value() || !r.query("op").empty();
    const RequestContext whole = actionContext(r);
    auto run = requeueFailed(app.pool(), active, std::nullopt, batchPlan(app, r, whole));
    if (!run) return writeFailure(w, run.error());
    finishProgress(app, r, *run);
    return writeRun(w, *run, counted);
  }

  const RequestContext ctx = requestContext(r);
  if (*seen) {
    auto res = requeueRowIf(app.pool(), ctx, active, *number, **seen);
    if (!res) return writeFailure(w, res.error());
    const UpdateCounts& c = res->counts;
    w.action.params = fmt::format("srNo={} seen={}", *number, **seen);
    if (c.matched > 0) {
      w.action.outcome = fmt::format("changed={} left=0", c.modified);
      return writeLine(w, fmt::format("reset srNo={} changed={} left=0", *number, c.modified));
    }
    const int left = res->now.found ? 1 : 0;
    w.action.outcome = fmt::format("changed=0 left={}: {}", left, rowNowText(res->now));
    return writeLine(
        w, fmt::format("reset srNo={} changed=0 left={}: {}", *number, left, rowNowText(res->now)));
  }
  auto res = requeueRow(app.pool(), ctx, active, *number);
  if (!res) return writeFailure(w, res.error());
  w.action.outcome = fmt::format("matched={} modified={}", res->matched, res->modified);
  writeLine(
      w, fmt::format("reset srNo={} matched={} modified={}", *number, res->matched, res->modified));
}

}  // namespace monitor
