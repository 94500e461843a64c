#include "base/json.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "base/utf8.hpp"

namespace monitor::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x8080808080808080u;

// Eight bytes as a word, the first byte lowest, whatever the machine's byte order.
uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

void store8(char* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(p, &w, 8);
}

// The high bit of each byte of `w` that needs more than a copy (below 0x20, '"', '&', '<', '>',
// '\\', or 0x80 and above) is set, and possibly of bytes above such a byte, never below it: the
// lowest set bit marks the first byte that needs attention, and 0 means none does.
uint64_t attention(uint64_t w) {
  auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((w - kOnes * 0x20) & ~w & kHigh) |               // below 0x20
         (w & kHigh) |                                     // 0x80 and above
         zeroBytes((w | kOnes * 0x04) ^ (kOnes * 0x26)) |  // '"' (0x22) and '&' (0x26)
         zeroBytes((w | kOnes * 0x02) ^ (kOnes * 0x3e)) |  // '<' (0x3c) and '>' (0x3e)
         zeroBytes(w ^ (kOnes * 0x5c));                    // '\\'
}

char* writeEscape(char* p, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      p[0] = '\\';
      p[1] = '"';
      return p + 2;
    case '\\':
      p[0] = '\\';
      p[1] = '\\';
      return p + 2;
    case '\b':
      p[0] = '\\';
      p[1] = 'b';
      return p + 2;
    case '\f':
      p[0] = '\\';
      p[1] = 'f';
      return p + 2;
    case '\n':
      p[0] = '\\';
      p[1] = 'n';
      return p + 2;
    case '\r':
      p[0] = '\\';
      p[1] = 'r';
      return p + 2;
    case '\t':
      p[0] = '\\';
      p[1] = 't';
      return p + 2;
    default: {
      const char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      std::memcpy(p, buf, 6);
      return p + 6;
    }
  }
}

}  // namespace

char* writeString(char* p, std::string_view s) {
  *p++ = '"';
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  // Eight bytes at a time: each word is stored whole (the room allows it), and the output moves
  // on past its plain bytes, up to the first one that needs more than a copy.
  while (i < n) {
    const size_t left = n - i;
    uint64_t w;
    if (left >= 8) {
      w = load8(in + i);
    } else {
      // The last bytes, padded with plain ones: from the string's last word when it has eight
      // bytes (no call to memcpy for a few bytes), else one by one.
      const uint64_t padding = (kOnes * 'a') << (8 * left);
      if (n >= 8) {
        w = (load8(in + n - 8) >> (8 * (8 - left))) | padding;
      } else {
        w = padding;
        for (size_t k = 0; k < left; ++k) w |= uint64_t{in[i + k]} << (8 * k);
      }
    }
    store8(p, w);
    const uint64_t special = attention(w);
    if (special == 0) {
      const size_t k = left < 8 ? left : 8;
      p += k;
      i += k;
      continue;
    }
    const auto k = static_cast<size_t>(std::countr_zero(special) / 8);
    p += k;
    i += k;
    const unsigned char c = in[i];
    if (c < 0x80) {
      p = writeEscape(p, c);
      ++i;
      continue;
    }
    auto [cp, len] = decodeRune(s, i);
    if (cp >= 0 && cp != 0x2028 && cp != 0x2029) {
      std::memcpy(p, in + i, len);
      p += len;
    } else {
      std::memcpy(p, cp < 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
    }
    i += len;
  }
  *p++ = '"';
  return p;
}

void appendString(std::string& out, std::string_view s) {
  const size_t mark = out.size();
  out.resize_and_overwrite(mark + stringBound(s.size()), [&](char* data, size_t) {
    return static_cast<size_t>(writeString(data + mark, s) - data);
  });
}

void appendInt(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

bool appendTime(std::string& out, DateTime t, int32_t offsetSeconds) {
  const size_t mark = out.size();
  out.push_back('"');
  if (!appendRfc3339(out, t, offsetSeconds)) {
    out.resize(mark);
    return false;
  }
  out.push_back('"');
  return true;
}

}  // namespace monitor::json
