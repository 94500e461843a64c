#pragma once
// A request's context: the deadline of its database work plus a probe that tells whether the
// client has gone. Handlers that touch the database make one first (`requestContext`, in
// http/types.hpp, from the request) and pass it to every database call. Not shared between
// threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace monitor {

class RequestContext {
 public:
  using Clock = std::chrono::steady_clock;

  RequestContext(Clock::time_point deadline, std::function<bool()> clientGone = {})
      : deadline_(deadline), clientGone_(std::move(clientGone)) {}

  // True once the deadline has passed or the client has gone. Probing the client costs a system
  // call, so long loops should ask every few hundred items rather than every item.
  [[nodiscard]] bool done() const;
  // Why the context is done: "context deadline exceeded" or "context canceled".
  [[nodiscard]] std::string reason() const;
  // Milliseconds left before the deadline for a command's maxTimeMS: at least 1, also once the
  // deadline has passed (the server then gives up at once).
  [[nodiscard]] int64_t remainingMs() const;
  [[nodiscard]] Clock::time_point deadline() const { return deadline_; }

 private:
  Clock::time_point deadline_;
  std::function<bool()> clientGone_;
};

// How long a request's database work may take. Only the benchmark's build for very large
// collections on the slow local test database changes it (at compile time); the program has no
// setting for it.
#ifndef MONITOR_REQUEST_TIMEOUT_SECONDS
#define MONITOR_REQUEST_TIMEOUT_SECONDS 15
#endif
inline constexpr std::chrono::seconds kRequestTimeout{MONITOR_REQUEST_TIMEOUT_SECONDS};

}  // namespace monitor
