#include <fmt/format.h>

#include "api/actions.hpp"
#include "api/app.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "base/facts.hpp"
#include "store/queue.hpp"

namespace monitor {
namespace {
constexpr std::string_view kRetryUsage = "use srNo=<number> or srNo=all-failed";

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
  const std::string active = app.activeColl();
  w.action.collection = active;
  if (auto why = collectionMismatch(r, active)) return writeError(w, 409, *why);
  const RequestContext ctx = requestContext(r);
  auto res = requeueRows(app.pool(), ctx, active, number);
  if (!res) return writeFailure(w, res.error());
  w.action.outcome = fmt::format("matched={} modified={}", res->matched, res->modified);
  if (all) {
    return writeLine(w, fmt::format("reset {} {} rows to {}", res->modified,
                                    statusOf(StatusRole::Failed), statusOf(StatusRole::Queued)));
  }
  writeLine(
      w, fmt::format("reset srNo={} matched={} modified={}", *number, res->matched, res->modified));
}

}  // namespace monitor
