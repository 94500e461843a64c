// /api/retry-set: the failed rows of a set the client showed (a failure group, its filtered view,
// a selection), named one by one in the body, each requeued only while it is still failed.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "api/actions.hpp"
#include "api/app.hpp"
#include "api/batched_action.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "base/facts.hpp"
#include "base/quote.hpp"
#include "store/queue.hpp"

namespace monitor {
namespace {

// What the client says the set is, for the action log; an unknown kind is refused.
constexpr std::string_view kSetKinds[] = {"rows", "group", "view", "selection"};

// The serial numbers of the body: decimal integers (an optional "-", digits) separated by commas,
// blanks or line ends, each once, in the order given. Nothing else is taken.
Result<std::vector<int64_t>> parseSet(std::string_view body) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  size_t i = 0;
  auto separator = [](char c) {
    return c == ',' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
  };
  while (i < body.size()) {
    if (separator(body[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < body.size() && !separator(body[end])) ++end;
    const std::string_view word = body.substr(i, end - i);
    int64_t n = 0;
    auto [at, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (ec != std::errc() || at != word.data() + word.size() || word.front() == '+') {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("bad set: {} is not a serial number", quoteText(word.substr(0, 40))));
    }
    if (seen.size() >= kMaxActionSet && !seen.contains(n)) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("bad set: at most {} rows per action", groupedCount(kMaxActionSet)));
    }
    if (seen.insert(n).second) out.push_back(n);
    i = end;
  }
  if (out.empty()) return fail(ErrorKind::InvalidInput, "bad set: the body names no row");
  return out;
}

}  // namespace

void handleAPIRetrySet(App& app, Response& w, const Request& r) {
  if (auto why = foreignOrigin(r)) return writeError(w, 403, *why);
  std::string kind = r.query("set");
  if (kind.empty()) kind = "rows";
  if (std::ranges::find(kSetKinds, std::string_view(kind)) == std::end(kSetKinds)) {
    return writeError(w, 400, "bad set kind: use set=group, view, selection or rows");
  }
  auto set = parseSet(r.body);
  if (!set) return writeFailure(w, set.error());
  w.action.params = fmt::format("set={} rows={}", kind, set->size());
  const std::string active = app.activeColl();
  w.action.collection = active;
  if (auto why = collectionMismatch(r, active)) return writeError(w, 409, *why);
  const RequestContext whole = actionContext(r);
  auto run = requeueFailed(app.pool(), active, *set, batchPlan(app, r, whole));
  if (!run) return writeFailure(w, run.error());
  finishProgress(app, r, *run);
  const std::string failed(statusOf(StatusRole::Failed)), queued(statusOf(StatusRole::Queued));
  w.action.outcome = fmt::format("changed={} of {} left={}", run->changed, run->total, run->left);
  if (run->stop) {
    return writeError(w, 500,
                      stoppedText("reset", fmt::format("{} rows to {}", failed, queued), *run));
  }
  writeLine(w, fmt::format("reset {} of {} {} rows to {}; {} left as they changed meanwhile",
                           run->changed, run->total, failed, queued, run->left));
}

}  // namespace monitor
