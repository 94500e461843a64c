#include "json.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "utf8.hpp"

namespace monitor::json {
namespace {

// 0: copied as is; 1: an ASCII byte that needs an escape; 2: the start of a multi-byte sequence.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

char* writeEscape(char* p, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': p[0] = '\\'; p[1] = '"'; return p + 2;
    case '\\': p[0] = '\\'; p[1] = '\\'; return p + 2;
    case '\b': p[0] = '\\'; p[1] = 'b'; return p + 2;
    case '\f': p[0] = '\\'; p[1] = 'f'; return p + 2;
    case '\n': p[0] = '\\'; p[1] = 'n'; return p + 2;
    case '\r': p[0] = '\\'; p[1] = 'r'; return p + 2;
    case '\t': p[0] = '\\'; p[1] = 't'; return p + 2;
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
  while (i < n) {
    // Plain bytes are by far the most common: copied one by one, as the room is already there.
    const unsigned char c = in[i];
    const uint8_t cls = kClass[c];
    if (cls == 0) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (cls == 1) {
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
