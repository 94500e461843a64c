#pragma once
// Failures travel as values: `Result<T>` holds either the result or an `Error` whose message is
// the text a reply or log line shows.

#include <expected>
#include <string>

namespace monitor {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace monitor
