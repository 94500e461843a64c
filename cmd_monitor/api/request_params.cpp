#include "api/request_params.hpp"

#include <limits>
#include <string>

#include "base/utf8.hpp"

namespace monitor {
namespace {

// The white space skipped before a number: the Unicode spaces of the standard scanner (the
// newline excepted, which the caller handles).
bool isScanSpace(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Host and port of an Origin ("scheme://host[:port]"), the port defaulting from the scheme.
std::string originAuthority(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view host = origin.substr(scheme + 3);
  if (host.find(':') == std::string_view::npos || host.back() == ']') {
    return std::string(host) + (origin.substr(0, scheme) == "https" ? ":443" : ":80");
  }
  return std::string(host);
}

std::string hostAuthority(std::string_view host) {
  if (host.empty()) return {};
  bool hasPort = host.find(':') != std::string_view::npos && host.back() != ']';
  return hasPort ? std::string(host) : std::string(host) + ":80";
}

}  // namespace

std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // A newline ends the value before any number; a byte that is not UTF-8 is no white space.
    if (s[i] == '\n') return std::nullopt;
    auto [cp, len] = decodeRune(s, i);
    if (!isScanSpace(cp)) break;
    i += len;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate as a negative number, which reaches the one value more than a positive one can.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int digit = s[i] - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

bool isCrossSite(const Request& r) {
  if (auto site = r.header("Sec-Fetch-Site"); site && equalsIgnoreCase(*site, "cross-site")) {
    return true;
  }
  auto origin = r.header("Origin");
  if (!origin) return false;
  std::string a = originAuthority(*origin), b = hostAuthority(r.header("Host").value_or(""));
  return a.empty() || !equalsIgnoreCase(a, b);
}

}  // namespace monitor
