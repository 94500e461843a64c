#include <fmt/format.h>

#include <limits>

#include "api/actions.hpp"
#include "api/app.hpp"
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
  int64_t minutes = scanInt(r.query("minutes")).value_or(kDefaultMinutes);
  if (minutes <= 0) minutes = kDefaultMinutes;
  if (minutes > kMaxMinutes) {
    return writeError(w, 400, fmt::format("minutes must be at most {}", kMaxMinutes));
  }
  w.action.params = fmt::format("minutes={}", minutes);
  const std::string active = app.activeColl();
  w.action.collection = active;
  if (auto why = collectionMismatch(r, active)) return writeError(w, 409, *why);
  const RequestContext ctx = requestContext(r);
  auto res = reclaimStale(app.pool(), ctx, active, minutes);
  if (!res) return writeFailure(w, res.error());
  w.action.outcome = fmt::format("matched={} modified={}", res->matched, res->modified);
  writeLine(w, fmt::format("reclaimed {} stale rows (>{}m)", res->modified, minutes));
}

}  // namespace monitor
