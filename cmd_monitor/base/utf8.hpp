#pragma once
// UTF-8 decoding shared by the JSON writer and the option parser's quoting.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace monitor {

// Decodes one UTF-8 sequence starting at s[i] (i < s.size()). Returns the code point and the
// number of bytes it takes, or {-1, 1} for a byte that does not start a valid sequence
// (overlong forms, surrogates and code points beyond U+10FFFF are invalid).
inline std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) return {-1, 1};
  int32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {-1, 1};
  }
  return {cp, len};
}

}  // namespace monitor
