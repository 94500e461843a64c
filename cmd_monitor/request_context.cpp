/*
 * Tells whether a request should stop, because its deadline passed or its client left, and how
 * much time it has.
 */
#include "request_context.hpp"

#include "http_types.hpp"

namespace monitor {

bool RequestContext::done() const {
  return Clock::now() >= deadline_ || (clientGone_ && clientGone_());
}

std::string RequestContext::reason() const {
  if (Clock::now() >= deadline_) return "context deadline exceeded";
  return "context canceled";
}

int64_t RequestContext::remainingMs() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  // The cast drops fractions of a millisecond: 0.4 ms left counts as 0 but returns 1, so that 0
  // means expired.
  if (left <= 0) return Clock::now() >= deadline_ ? 0 : 1;
  return left;
}

RequestContext requestContext(const Request& r) {
  return RequestContext(RequestContext::Clock::now() + kRequestTimeout, r.clientGone);
}

}  // namespace monitor
