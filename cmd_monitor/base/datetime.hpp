#pragma once
// Date-times as the queue stores them: an instant in UTC with nanosecond precision. The zero value
// is year 1, January 1, 00:00:00 UTC (a never-set time).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

struct DateTime {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds = kZeroSeconds;                        // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                                     // 0..999'999'999

  static DateTime fromUnixMillis(int64_t ms);
  [[nodiscard]] bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The current time.
DateTime now();

// The local zone's offset from UTC, in seconds, at the given instant.
int32_t localOffsetSeconds(int64_t unixSeconds);

// Parses an RFC 3339 date-time ("2026-10-23T08:23:14.5+02:00"); the result is in UTC.
std::optional<DateTime> parseRfc3339(std::string_view text);

// Appends the RFC 3339 form of `t` shown at `offsetSeconds` east of UTC ("Z" when 0): a fraction
// of up to nine digits without trailing zeros, none when zero. Returns false, appending nothing,
// when the shown year falls outside 0..9999.
[[nodiscard]] bool appendRfc3339(std::string& out, DateTime t, int32_t offsetSeconds = 0);

// The most bytes an RFC 3339 form takes ("9999-12-31T23:59:59.999999999+23:59").
inline constexpr size_t kRfc3339MaxBytes = 35;

// The same form written at `p`, which has room for kRfc3339MaxBytes: returns the end of what was
// written, or nullptr (with the bytes at `p` unspecified) when the shown year falls outside
// 0..9999.
[[nodiscard]] char* writeRfc3339(char* p, DateTime t, int32_t offsetSeconds = 0);

}  // namespace monitor
