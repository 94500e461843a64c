#pragma once
// Numbers the tests and the benchmarks set through the environment (a deadline in milliseconds, a
// count): read once at start-up, by main, into the values that use them. Thread-safe.

#include <cstdint>
#include <optional>

namespace monitor {

// The value of environment variable `name` when it is a positive decimal number (digits only);
// nothing when it is unset or anything else.
std::optional<uint64_t> positiveSetting(const char* name);

}  // namespace monitor
