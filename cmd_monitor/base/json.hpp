#pragma once
// A small JSON writer appending to one buffer: compact output, strings escaped so that the text is
// safe to embed in HTML ("<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 bytes written as
// \ufffd), integers in decimal, date-times in RFC 3339.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/datetime.hpp"

namespace monitor::json {

// Appends `text` as a JSON string, quotes included.
void appendString(std::string& out, std::string_view text);

// The room writeString needs for `size` bytes of text: every byte may become a six-byte escape,
// plus the quotes, plus one byte of slack for its eight-byte stores.
constexpr size_t stringBound(size_t size) {
  return 6 * size + 3;
}

// Writes `text` as a JSON string at `p`, which has room for stringBound(text.size()) bytes;
// returns the end of what was written.
char* writeString(char* p, std::string_view text);

void appendInt(std::string& out, int64_t value);

// Appends a date-time as a JSON string; false (nothing appended) when it has no RFC 3339 form.
[[nodiscard]] bool appendTime(std::string& out, DateTime t, int32_t offsetSeconds = 0);

}  // namespace monitor::json
