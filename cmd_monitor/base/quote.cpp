/*
 * Walks the text one decoded rune at a time and copies it, puts a backslash before it or writes an
 * escape. The choice rests on decodeRune and on a table of printable ranges searched by bisection,
 * so the table must stay sorted and free of overlaps.
 */
#include "base/quote.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"
#include "generated/printable_ranges.hpp"

namespace monitor {
namespace {

// Shown as is inside quotes: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Everything else (controls, other spaces, format characters, private use, unassigned) is escaped.
bool isPrintableRune(int32_t cp) {
  // Finds the first range that starts after cp, so only the range before it can hold cp. With
  // ranges 10-20 and 30-40, 25 stops at the second, and the first ends at 20: not printable.
  auto next = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), cp,
                               [](int32_t c, const RuneRange& r) { return c < r.first; });
  return next != std::begin(kPrintableRanges) && cp <= std::prev(next)->last;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeRune(text, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintableRune(cp)) {
      out.append(text.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x80) {
            out += fmt::format("\\x{:02x}", cp);
          } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", cp);
          } else {
            out += fmt::format("\\U{:08x}", cp);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace monitor
