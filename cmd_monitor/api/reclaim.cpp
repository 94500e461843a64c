/*
 * Runs reclaimStale in batches on the active collection and words the result for both the client
 * and the action log. The refusals come first (origin, range of minutes, collection), so a refused
 * request starts no run. The log's fields are filled as soon as they are known.
 */
#include <fmt/format.h>

#include <limits>

#include "api/actions.hpp"
#include "api/app.hpp"
#include "api/batched_action.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "base/facts.hpp"
#include "store/queue.hpp"

namespace monitor {
namespace {
constexpr int64_t kDefaultMinutes = kStaleClaimMinutes;
// The most minutes a signed 64-bit count of nanoseconds can span (about 292 years).
constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60'000'000'000;

}  // namespace

void handleAPIReclaim(App& app, Response& w, const Request& r) {
  if (auto why = foreignOrigin(r)) return writeError(w, 403, *why);
  // Absent or unreadable text and values below 1 all mean the default; "15x" is read as 15.
  int64_t minutes = scanInt(r.query("minutes")).value_or(kDefaultMinutes);
  if (minutes <= 0) minutes = kDefaultMinutes;
  // 153722867 minutes still pass; one more would overflow as 64-bit nanoseconds.
  if (minutes > kMaxMinutes) {
    return writeError(w, 400, fmt::format("minutes must be at most {}", kMaxMinutes));
  }
  w.action.params = fmt::format("minutes={}", minutes);
  const std::string active = app.activeColl();
  w.action.collection = active;
  if (auto why = collectionMismatch(r, active)) return writeError(w, 409, *why);
  // A progress token asks for the whole account in the reply; a bare request gets its one line.
  const bool counted = !r.query("op").empty();
  const RequestContext whole = actionContext(r);
  auto run = reclaimStale(app.pool(), active, minutes, batchPlan(app, r, whole));
  // No account exists here; a run that broke off part way arrives as a value with `stop` set and
  // is worded below.
  if (!run) return writeFailure(w, run.error());
  finishProgress(app, r, *run);
  const std::string what = fmt::format("stale rows (>{}m)", minutes);
  if (run->stop) {
    w.action.outcome = fmt::format("changed={} of {} left={}", run->changed, run->total, run->left);
    if (!counted && run->changed == 0) return writeFailure(w, *run->stop);
    return writeError(w, 500, stoppedText("reclaimed", what, *run));
  }
  if (!counted) {
    // Rows left alone do not count as matched: a total of 10 with 2 left logs matched=8.
    w.action.outcome = fmt::format("matched={} modified={}", run->total - run->left, run->changed);
    return writeLine(w, fmt::format("reclaimed {} {}", run->changed, what));
  }
  w.action.outcome = fmt::format("changed={} of {} left={}", run->changed, run->total, run->left);
  writeLine(w, fmt::format("reclaimed {} of {} {}; {} left as they changed meanwhile", run->changed,
                           run->total, what, run->left));
}

}  // namespace monitor
