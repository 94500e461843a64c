// Authorization header values, Basic and Bearer, on arbitrary bytes, checked against a plain
// reference written here: standard base64 with padding, line breaks skipped, decoded bit by bit.

#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.hpp"
#include "fuzz_support.hpp"

namespace {

// Only `s` is folded, and only its ASCII letters, so `prefix` must already be in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> referenceBase64(std::string_view in) {
  std::string s;
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  // At most two "=" count as padding; one further left stays among the data and fails the alphabet
  // lookup.
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, nbits = 0;
  for (size_t i = 0; i + pad < s.size(); ++i) {
    const auto v = alphabet.find(s[i]);
    if (v == std::string_view::npos) return std::nullopt;
    // At most 6 bits are pending before a digit is added, so 12 are ever needed and the mask drops
    // only bits already written out.
    bits = (bits << 6 | static_cast<unsigned>(v)) & 0xffffff;
    nbits += 6;
    // "QQ==" gives 16 twice, 010000 010000: the top eight bits are 0x41, "A", and the four left
    // over are dropped unchecked, so "QR==" also gives "A".
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xff));
    }
  }
  // "x===" and "xx=x" are no padding.
  if (pad > 0 && (s.size() - pad) % 4 < 2) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  const auto basic = monitor::parseBasicAuthorization(value);
  std::optional<std::string> decoded;
  if (startsWithNoCase(value, "basic ")) decoded = referenceBase64(value.substr(6));
  // Valid base64 without a colon, the empty text included, must be refused too.
  const bool want = decoded && decoded->find(':') != std::string::npos;
  FUZZ_CHECK(basic.has_value() == want, value);
  if (basic) {
    // Together with the next check this pins the split to the first colon: "a:b:c" is user "a" and
    // password "b:c".
    FUZZ_CHECK(basic->user.find(':') == std::string::npos, value);
    FUZZ_CHECK(basic->user + ":" + basic->password == *decoded, value);
    // What is read is what the encoder writes, whatever spare bits the input carried.
    const auto again = monitor::parseBasicAuthorization("Basic " + monitor::encodeBase64(*decoded));
    FUZZ_CHECK(again && again->user == basic->user && again->password == basic->password, value);
  }

  const auto bearer = monitor::parseBearerAuthorization(value);
  // "bearer " is 7 bytes long, so a value with nothing after the space must be refused.
  const bool bearerWant = startsWithNoCase(value, "bearer ") && value.size() > 7;
  FUZZ_CHECK(bearer.has_value() == bearerWant, value);
  if (bearer) FUZZ_CHECK(*bearer == value.substr(7), value);
  return 0;
}
