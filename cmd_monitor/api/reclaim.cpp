/*
 * Requeues stale claims, with every check placed before the one store call, so a refused request
 * writes nothing. The inner function returns at the first failure with the error reply already in
 * w. The wrapper then logs that reply, whatever it was, using the strings the inner function
 * filled in by reference.
 */
#include <fmt/format.h>

#include <limits>

#include "api/actions.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "api/state.hpp"
#include "base/facts.hpp"
#include "store/queue.hpp"

namespace monitor {
namespace {
constexpr int64_t kDefaultMinutes = kStaleClaimMinutes;
// The most minutes a signed 64-bit count of nanoseconds can span (about 292 years).
constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60'000'000'000;

// The reclaim itself; `active`, `params` and `outcome` are what the action log records of it.
void reclaim(Response& w, const Request& r, std::string& active, std::string& params,
             std::string& outcome) {
  if (r.method != "POST") return writeError(w, 405, "POST only");
  if (auto why = foreignOrigin(r)) return writeError(w, 403, *why);
  // A number beyond 64 bits is unreadable to scanInt and so becomes the default; only a readable
  // one above kMaxMinutes gets the 400.
  int64_t minutes = scanInt(r.query("minutes")).value_or(kDefaultMinutes);
  if (minutes <= 0) minutes = kDefaultMinutes;
  if (minutes > kMaxMinutes) {
    return writeError(w, 400, fmt::format("minutes must be at most {}", kMaxMinutes));
  }
  // Replaces the raw query text preset by the wrapper, so the log shows the minutes really used:
  // "minutes=-5" is logged with the default.
  params = fmt::format("minutes={}", minutes);
  active = activeColl();
  if (auto why = collectionMismatch(r, active)) return writeError(w, 409, *why);
  const RequestContext ctx = requestContext(r);
  auto res = reclaimStale(dbClient, ctx, active, minutes);
  if (!res) return writeError(w, 500, res.error().message);
  outcome = fmt::format("matched={} modified={}", res->matched, res->modified);
  writeLine(w, fmt::format("reclaimed {} stale rows (>{}m)", res->modified, minutes));
}

}  // namespace

void handleAPIReclaim(Response& w, const Request& r) {
  std::string active = activeColl(), params = "minutes=" + r.query("minutes"), outcome;
  reclaim(w, r, active, params, outcome);
  recordAction(r, "reclaim", active, std::move(params), w, std::move(outcome));
}

}  // namespace monitor
