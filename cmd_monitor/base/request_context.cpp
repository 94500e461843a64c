#include "base/request_context.hpp"

#include <algorithm>

namespace monitor {

bool RequestContext::done() const {
  return Clock::now() >= deadline_ || (clientGone_ && clientGone_());
}

std::string RequestContext::reason() const {
  if (Clock::now() >= deadline_) return "context deadline exceeded";
  return "context canceled";
}

int64_t RequestContext::remainingMs() const {
  // Never 0: a server reads maxTimeMS 0 as "no limit", and the deadline can pass between the
  // caller's check and the command going out.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  return std::max<int64_t>(left, 1);
}

}  // namespace monitor
