#include "api/batched_action.hpp"

#include <fmt/format.h>

#include "api/app.hpp"
#include "api/progress.hpp"

namespace monitor {

RequestContext actionContext(const Request& r) {
  return RequestContext(requestStart(r) + kActionTimeLimit, r.clientGone);
}

BatchPlan batchPlan(App& app, const Request& r, const RequestContext& whole) {
  BatchPlan plan;
  plan.commandContext = [&r] {
    return RequestContext(RequestContext::Clock::now() + kRequestTimeout, r.clientGone);
  };
  plan.whole = &whole;
  const std::string token = r.query("op");
  if (ActionProgress::validToken(token)) {
    app.progress().update(token, 0, 0, true);
    plan.progress = [&app, token](const BatchRun& run) {
      app.progress().update(token, run.changed + run.left, run.total, true);
    };
  }
  return plan;
}

void finishProgress(App& app, const Request& r, const BatchRun& run) {
  const std::string token = r.query("op");
  if (ActionProgress::validToken(token)) {
    app.progress().update(token, run.changed + run.left, run.total, false);
  }
}

std::string groupedCount(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

namespace {

// Why a run stopped, in the operator's words.
std::string whyStopped(const Error& e) {
  if (e.message == "context canceled") return "then the client went away";
  if (e.kind == ErrorKind::Deadline) {
    return fmt::format("then the time of the action ran out ({})", e.message);
  }
  return fmt::format("then the database stopped answering: {}", e.message);
}

}  // namespace

std::string stoppedText(std::string_view verb, std::string_view what, const BatchRun& run) {
  std::string text =
      fmt::format("{} {} of {} {}", verb, groupedCount(run.changed), groupedCount(run.total), what);
  if (run.left > 0)
    text += fmt::format(" ({} left as they changed meanwhile)", groupedCount(run.left));
  text += "; " + whyStopped(*run.stop);
  const int64_t open = run.total - run.changed - run.left;
  if (open > 0) {
    text += fmt::format("; {} not done (a batch of up to {} sent last may have been applied)",
                        groupedCount(open), kActionBatch);
  }
  return text;
}

}  // namespace monitor
