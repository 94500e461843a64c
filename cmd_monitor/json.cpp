#include "json.hpp"

#include <array>
#include <charconv>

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

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(buf, 6);
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t runStart = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    const uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      auto [cp, len] = decodeRune(s, i);
      if (cp >= 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.data() + runStart, i - runStart);
      out.append(cp < 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      runStart = i;
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
    appendEscape(out, c);
    runStart = ++i;
  }
  out.append(s.data() + runStart, n - runStart);
  out.push_back('"');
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
