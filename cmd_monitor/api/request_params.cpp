#include "api/request_params.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "base/quote.hpp"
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

std::optional<std::string> foreignOrigin(const Request& r) {
  if (auto site = r.header("Sec-Fetch-Site")) {
    if (equalsIgnoreCase(*site, "same-origin") || equalsIgnoreCase(*site, "none")) return {};
    // The header's value is the browser's own word; shown only when it is one of its words.
    for (std::string_view known : {"same-site", "cross-site"}) {
      if (equalsIgnoreCase(*site, known)) {
        return fmt::format("request from another origin refused (Sec-Fetch-Site: {})", known);
      }
    }
    return std::string("request from another origin refused (Sec-Fetch-Site is not same-origin)");
  }
  auto origin = r.header("Origin");
  if (!origin) return {};
  std::string a = originAuthority(*origin), b = hostAuthority(r.header("Host").value_or(""));
  if (!a.empty() && equalsIgnoreCase(a, b)) return {};
  return std::string("request from another origin refused (Origin is not this monitor)");
}

std::optional<std::string> collectionMismatch(const Request& r, std::string_view active) {
  for (const auto& [key, value] : parseQuery(r.rawQuery)) {
    if (key != "coll") continue;
    if (value == active) return {};
    // Both names quoted, so that the reply stays one line whatever the request sent.
    return fmt::format(
        "the request names collection {}, but the active collection is {}: nothing "
        "was changed",
        quoteText(value), quoteText(active));
  }
  return {};
}

}  // namespace monitor
