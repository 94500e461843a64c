#include "base/datetime.hpp"

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/os.hpp"

namespace monitor {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. 1970-01-01 becomes year 1969, era 4, year 369 of the era, day 306 of the year;
  // that is day 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years as well: -1 gives era -1 and year 399 of it, so yoe stays
  // within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and the sum wraps around to the right value: March gives 0,
  // December 9.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, by the same March-based years. Day 0 gives era 4, day 135080 of
// it, year 369, day 306 and month index 10, which is January 1; the last line then moves the year
// from 1969 to 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1..12, as it indexes the table unchecked.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Takes exactly n digits, with no sign or blank, and fails rather than read past the end. Callers
// ask for at most nine, so the value fits an int.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int64_t floorDiv(int64_t a, int64_t b) {
  // Division truncates towards zero, so one is taken off when there is a remainder and the signs
  // differ: -1 by 86400 gives -1, not 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Two decimal digits of v (0..99).
void writeTwo(char* p, unsigned v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // Each value has its two characters at 2 * v, so 37 is copied from offset 74; a v above 99 would
  // read past the table.
  std::memcpy(p, kPairs + 2 * v, 2);
}

}  // namespace

DateTime DateTime::fromUnixMillis(int64_t ms) {
  // Split with / and %: multiplying the floored seconds back by 1000 overflows for the lowest
  // millisecond counts, which a stored date-time may hold.
  int64_t s = ms / 1000;
  int64_t rem = ms % 1000;
  // -1500 ms splits into -1 s and -500 ms, which becomes -2 s and 500 ms, so the nanoseconds are
  // never negative.
  if (rem < 0) {
    --s;
    rem += 1000;
  }
  return DateTime{s, static_cast<int32_t>(rem * 1'000'000)};
}

DateTime now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t s = floorDiv(ns, 1'000'000'000);
  return DateTime{s, static_cast<int32_t>(ns - s * 1'000'000'000)};
}

int32_t localOffsetSeconds(int64_t unixSeconds) {
  return os::utcOffsetSeconds(static_cast<std::time_t>(unixSeconds));
}

std::optional<DateTime> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest valid text, "2024-01-02T03:04:05Z", has 20 characters. The size test must stay
  // ahead of the fixed positions, which are read unchecked.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before daysInMonth uses it as an index. A leap second (":60") is refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    // More than nine digits are refused, not rounded.
    if (n == 0 || n > 9) return std::nullopt;
    int frac = 0;
    digits(s, start, n, frac);
    nanos = frac;
    // Scales the fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250,000,000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // "12:00:00+02:00" is stored as 10:00:00 UTC.
  return DateTime{secs - offset, nanos};
}

bool appendRfc3339(std::string& out, DateTime t, int32_t offsetSeconds) {
  // Written to a local buffer first, so out is unchanged when the time cannot be written.
  char buf[kRfc3339MaxBytes];
  char* end = writeRfc3339(buf, t, offsetSeconds);
  if (end == nullptr) return false;
  out.append(buf, static_cast<size_t>(end - buf));
  return true;
}

// Returns the position after the last byte, with no terminating zero, or null when the local year
// is outside 0..9999, in which case nothing has been written. The caller must provide room for the
// longest text, as p is not checked.
char* writeRfc3339(char* p, DateTime t, int32_t offsetSeconds) {
  // A never-set time is the most common value of all: a constant.
  static constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
  if (t.isZero() && offsetSeconds == 0) {
    std::memcpy(p, kZeroText.data(), kZeroText.size());
    return p + kZeroText.size();
  }
  const int64_t local = t.seconds + offsetSeconds;
  // One second before 1970 gives day -1 and second 86399, which is 23:59:59 on 1969-12-31.
  const int64_t days = floorDiv(local, 86400);
  const auto secOfDay = static_cast<unsigned>(local - days * 86400);
  // Rows written together mostly share their days: remember the date part of the last one. Not
  // with MinGW-w64, whose thread_local goes through winpthreads' thread keys: with a thread per
  // connection, a connection thread was seen spinning for ever on its key lock (under Wine).
#ifdef __MINGW32__
  int64_t lastDays = INT64_MIN;
  bool lastInRange = false;
  char datePart[11];  // "YYYY-MM-DDT"
#else
  thread_local int64_t lastDays = INT64_MIN;
  thread_local bool lastInRange = false;
  thread_local char datePart[11];  // "YYYY-MM-DDT"
#endif
  // No day count can equal the starting INT64_MIN, since days is a number of seconds divided by
  // 86400; the first call therefore fills the date part.
  if (days != lastDays) {
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    lastDays = days;
    // Remembered along with the day, because datePart keeps an older date when the year is out of
    // range and must not be used then.
    lastInRange = y >= 0 && y <= 9999;
    if (lastInRange) {
      const auto year = static_cast<unsigned>(y);
      writeTwo(datePart, year / 100);
      writeTwo(datePart + 2, year % 100);
      datePart[4] = '-';
      writeTwo(datePart + 5, m);
      datePart[7] = '-';
      writeTwo(datePart + 8, d);
      datePart[10] = 'T';
    }
  }
  if (!lastInRange) return nullptr;
  std::memcpy(p, datePart, sizeof datePart);
  p += sizeof datePart;
  writeTwo(p, secOfDay / 3600);
  p[2] = ':';
  writeTwo(p + 3, secOfDay / 60 % 60);
  p[5] = ':';
  writeTwo(p + 6, secOfDay % 60);
  p += 8;
  if (t.nanos != 0) {
    // Stored times are mostly whole milliseconds: three digits then, six or nine otherwise, and
    // trailing zeros dropped.
    auto frac = static_cast<uint32_t>(t.nanos);
    int width = 9;
    if (frac % 1'000'000 == 0) {
      frac /= 1'000'000;
      width = 3;
    } else if (frac % 1000 == 0) {
      frac /= 1000;
      width = 6;
    }
    // Ends because the fraction is not zero here. 120,000,000 ns becomes 120 with width 3, then 12
    // with width 2: ".12".
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    *p++ = '.';
    // Filled from the last digit backwards over the full width, which keeps leading zeros:
    // 5,000,000 ns is 5 with width 3 and comes out as ".005".
    for (int i = width - 1; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
    p += width;
  }
  if (offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    const auto off = static_cast<unsigned>(offsetSeconds < 0 ? -offsetSeconds : offsetSeconds);
    *p++ = offsetSeconds < 0 ? '-' : '+';
    // The remainder by 100 keeps the index within writeTwo's table whatever offset is passed.
    writeTwo(p, off / 3600 % 100);
    p[2] = ':';
    writeTwo(p + 3, off / 60 % 60);
    p += 5;
  }
  return p;
}

}  // namespace monitor
