/*
 * Requeues one failed row or all of them, after method, origin, srNo and collection have passed in
 * that order. Each failed check writes its reply and returns before the store is touched. The
 * wrapper records the action after every outcome, so refused attempts reach the log as well.
 */
#include <fmt/format.h>

#include "api/actions.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "api/state.hpp"
#include "base/facts.hpp"
#include "store/queue.hpp"

namespace monitor {
namespace {
constexpr std::string_view kRetryUsage = "use srNo=<number> or srNo=all-failed";

// The retry itself; `active` and `outcome` are what the action log records of it.
void retry(Response& w, const Request& r, std::string& active, std::string& outcome) {
  if (r.method != "POST") return writeError(w, 405, "POST only");
  if (auto why = foreignOrigin(r)) return writeError(w, 403, *why);
  const std::string srNo = r.query("srNo");
  if (srNo.empty()) return writeError(w, 400, fmt::format("missing srNo: {}", kRetryUsage));
  const bool all = srNo == "all-failed";
  // Stays empty for "all-failed", and requeueRows is handed that empty value to mean all failed
  // rows; a single row always arrives as a number.
  std::optional<int64_t> number;
  if (!all) {
    number = scanInt(srNo);
    // Such a value names no row; writing nothing is the only safe answer.
    if (!number) return writeError(w, 400, fmt::format("bad srNo: {}", kRetryUsage));
  }
  // Read once more and then used for both the check and the write, so a switch in between cannot
  // send the write to a collection that was not checked.
  active = activeColl();
  if (auto why = collectionMismatch(r, active)) return writeError(w, 409, *why);
  const RequestContext ctx = requestContext(r);
  auto res = requeueRows(dbClient, ctx, active, number);
  if (!res) return writeError(w, 500, res.error().message);
  outcome = fmt::format("matched={} modified={}", res->matched, res->modified);
  if (all) {
    return writeLine(w, fmt::format("reset {} {} rows to {}", res->modified,
                                    statusOf(StatusRole::Failed), statusOf(StatusRole::Queued)));
  }
  // Only a single-row request gets here, so number holds a value.
  writeLine(
      w, fmt::format("reset srNo={} matched={} modified={}", *number, res->matched, res->modified));
}

}  // namespace

void handleAPIRetry(Response& w, const Request& r) {
  std::string active = activeColl(), outcome;
  retry(w, r, active, outcome);
  recordAction(r, "retry", active, "srNo=" + r.query("srNo"), w, std::move(outcome));
}

}  // namespace monitor
