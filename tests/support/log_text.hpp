#pragma once
// Reading the monitor's log in tests: every line begins with the time it was written,
// "YYYY/MM/DD HH:MM:SS " in local time. Plain scans, exact about the shape.

#include <cstddef>
#include <string_view>

namespace testing_support {

// The length of the time stamp that begins `text` ("2024/01/31 23:59:59 ", 20 bytes), or 0 when
// `text` does not begin with one.
inline size_t logTimePrefixLength(std::string_view text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() < kShape.size()) return 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return 0;
  }
  return kShape.size();
}

// Whether `log` is exactly one line: a time stamp, then `text`, then a newline.
inline bool isLogLine(std::string_view log, std::string_view text) {
  const size_t stamp = logTimePrefixLength(log);
  return stamp != 0 && log.size() == stamp + text.size() + 1 &&
         log.substr(stamp, text.size()) == text && log.back() == '\n';
}

// Whether `log` is exactly one line whose text begins with `start` (and holds at least one byte
// when `start` is empty): a time stamp, `start`, more text without a newline, then a newline.
inline bool isLogLineStarting(std::string_view log, std::string_view start) {
  const size_t stamp = logTimePrefixLength(log);
  if (stamp == 0 || log.empty() || log.back() != '\n') return false;
  const std::string_view text = log.substr(stamp, log.size() - stamp - 1);
  return text.starts_with(start) && text.find('\n') == std::string_view::npos &&
         (!start.empty() || !text.empty());
}

}  // namespace testing_support
