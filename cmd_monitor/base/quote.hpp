#pragma once
// Text quoted the way messages show a value the user gave: readable where it is printable, escaped
// where it is not, so that a message never carries control characters or broken UTF-8.

#include <string>
#include <string_view>

namespace monitor {

// Quotes text the way error messages show values: double quotes, backslash escapes for quotes,
// backslashes and control characters, \xNN for bytes that are not valid UTF-8.
std::string quoteText(std::string_view text);

}  // namespace monitor
