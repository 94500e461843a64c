#pragma once
// Failures travel as values: `Result<T>` holds either the result or an `Error`: the text a reply
// or log line shows, and its kind, which decides how a reply answers it (writeFailure in
// http/types.hpp: one mapping for every handler).

#include <chrono>
#include <expected>
#include <string>

namespace monitor {

enum class ErrorKind {
  Internal,      // a failure of the monitor or the database: 500
  InvalidInput,  // what the client sent names nothing that can be done: 400
  Conflict,      // the request no longer fits what the monitor holds (another collection): 409
  Unavailable,   // busy for a moment: 503 with Retry-After, the case meant to be retried
  Deadline,      // the request's time ran out, or its client left: 500, as any database failure
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
  std::chrono::seconds retryAfter{0};  // for Unavailable
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

// Busy: the client comes back after `retryAfter`.
inline Error unavailable(std::string message, std::chrono::seconds retryAfter) {
  return Error{std::move(message), ErrorKind::Unavailable, retryAfter};
}

}  // namespace monitor
