#pragma once
// Reading a request's parameters as the maintenance endpoints need them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/types.hpp"

namespace monitor {

// Reads one decimal integer: leading white space skipped (blanks, tabs, vertical tab, form feed,
// carriage return and the Unicode spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), an optional sign, digits; whatever follows is ignored. Nothing when a
// newline comes before the number, when no integer can be read or it is out of the 64-bit range.
std::optional<int64_t> scanInt(std::string_view text);

// True for a request that a page of another site made: Sec-Fetch-Site "cross-site", or an Origin
// whose host and port differ from the request's Host.
bool isCrossSite(const Request& r);

}  // namespace monitor
