#pragma once
// The process's limit on open files (descriptors), which bounds how many connections it can hold.

#include <cstddef>
#include <optional>

#include "base/error.hpp"

namespace monitor {

// Descriptors kept out of the connections' reach: the database's connections, the log, what
// handlers and the browser opener open.
inline constexpr size_t kReservedFiles = 64;

// Raises the soft limit on open files to the hard limit, as the Go runtime does at start: the
// usual soft limit of 1,024 would otherwise cap the connections far below what the system allows.
// On Windows there is no such limit and this does nothing. Fails with the system's reason.
[[nodiscard]] Result<void> raiseOpenFileLimit();

// The soft limit on open files now; nothing where there is none (Windows) or it is unlimited.
std::optional<size_t> openFileLimit();

}  // namespace monitor
