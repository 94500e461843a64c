// Query parsing and number scanning on arbitrary text, each checked against a plain reference
// written here: the pairs parseQuery returns, the value Request::query picks for a key, and the
// integer scanInt reads (compared with std::from_chars on the same digits).

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/request_params.hpp"
#include "fuzz_support.hpp"
#include "http/types.hpp"

namespace {

std::optional<std::string> referenceUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> referenceQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = referenceUnescape(pair.substr(0, eq));
    auto value = referenceUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value) out.emplace_back(*key, *value);
  }
  return out;
}

// The length of the white space that the standard scanner skips at the start of `s` (the
// encodings of \t \v \f \r, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000), or 0 when `s` starts with none of them.
size_t referenceSpace(std::string_view s) {
  static const std::vector<std::string_view> kSpaces = {
      "\t",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto space : kSpaces) {
    if (s.starts_with(space)) return space.size();
  }
  return 0;
}

// White space as above (a newline before the number fails), an optional sign, then at least one
// digit; the digits go to from_chars.
std::optional<int64_t> referenceScan(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] != '\n') {
    const size_t n = referenceSpace(s.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == s.size() || s[i] == '\n') return std::nullopt;
  std::string number;
  if (s[i] == '-' || s[i] == '+') {
    if (s[i] == '-') number.push_back('-');
    ++i;
  }
  size_t digitsStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') number.push_back(s[i++]);
  if (i == digitsStart) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

void checkScan(std::string_view text) {
  const auto got = monitor::scanInt(text);
  const auto want = referenceScan(text);
  FUZZ_CHECK(got == want, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const auto pairs = monitor::parseQuery(raw);
  FUZZ_CHECK(pairs == referenceQuery(raw), raw);

  monitor::Request r;
  r.rawQuery = std::string(raw);
  // The first value of each key counts; a key that is absent reads as "".
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [key, value] = pairs[i];
    bool first = true;
    for (size_t k = 0; k < i; ++k) first = first && pairs[k].first != key;
    if (first) FUZZ_CHECK(r.query(key) == value, key);
    checkScan(value);
  }
  bool hasAbsent = true;
  for (const auto& p : pairs) hasAbsent = hasAbsent && p.first != "absent key";
  if (hasAbsent) FUZZ_CHECK(r.query("absent key").empty(), raw);

  checkScan(raw);

  // unescape without "+" handling keeps "+" and otherwise agrees with the query decoding.
  const auto plain = monitor::unescape(raw, false);
  const auto plus = monitor::unescape(raw, true);
  FUZZ_CHECK(plain.has_value() == plus.has_value(), raw);
  FUZZ_CHECK(plus == referenceUnescape(raw), raw);
  return 0;
}
