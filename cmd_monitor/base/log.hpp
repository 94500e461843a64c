#pragma once
// The process logger: one line per call on standard error, prefixed with the local date and time
// as "YYYY/MM/DD HH:MM:SS ". Thread-safe; lines from concurrent callers never interleave.

#include <string_view>

namespace monitor {

// Writes one line (a trailing newline is added unless the message already ends with one).
void logLine(std::string_view message);

// Logs the message and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace monitor
