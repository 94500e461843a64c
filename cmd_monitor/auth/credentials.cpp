/*
 * Reads credentials from Authorization header values, hashes and checks passwords with libsodium's
 * Argon2 functions, and compares texts in constant time. initCrypto must have succeeded before the
 * hashing, checking and comparing functions are used; the parsers and the base64 code do without
 * it. Input that does not parse gives nullopt, so a caller can tell it from empty credentials.
 */
#include "auth/credentials.hpp"

#include <sodium.h>

#include <array>
#include <mutex>

namespace monitor {
namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly. The length test also
// keeps the index within `b`.
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The inverse of kAlphabet in encodeBase64. Everything outside it gives -1, "=" included, which
// decodeBase64 handles before calling.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 as net/http's Basic scheme reads it: groups of four, "=" only as the padding
// of the last group, line breaks skipped anywhere, the unused bits of the last group ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  std::array<int, 4> group{};
  size_t filled = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (padding > 0) {
      // After the first "=", only the rest of the padding of that group.
      if (c != '=' || filled + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    if (c == '=') {
      // One character carries six bits, too few for a byte, so padding needs at least two before
      // it.
      if (filled < 2) return std::nullopt;
      padding = 1;
      continue;
    }
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    group[filled++] = v;
    if (filled == 4) {
      // Four values of six bits make three bytes: "TWFu" is 19, 22, 5, 46 and gives 77, 97, 110,
      // which is "Man".
      out.push_back(static_cast<char>(group[0] << 2 | group[1] >> 4));
      out.push_back(static_cast<char>((group[1] & 0xf) << 4 | group[2] >> 2));
      out.push_back(static_cast<char>((group[2] & 0x3) << 6 | group[3]));
      filled = 0;
    }
  }
  if (padding > 0) {
    if (filled + padding != 4) return std::nullopt;
    // Two characters give one byte and three give two: "TQ==" is "M", "TWE=" is "Ma".
    out.push_back(static_cast<char>(group[0] << 2 | group[1] >> 4));
    if (filled == 3) out.push_back(static_cast<char>((group[1] & 0xf) << 4 | group[2] >> 2));
  } else if (filled != 0) {
    return std::nullopt;
  }
  return out;
}

// The key of this process for equalsConstantTime, made once.
const std::array<unsigned char, crypto_generichash_KEYBYTES>& compareKey() {
  // The language runs this initializer once even when several threads arrive together, so they all
  // hash with the same key.
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

bool initCrypto() {
  // sodium_init gives 0 the first time, 1 when it was done already and -1 on failure, so calling
  // again does no harm.
  return sodium_init() >= 0;
}

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view value) {
  constexpr std::string_view prefix = "Basic ";
  if (value.size() < prefix.size() ||
      !equalsIgnoreCaseAscii(value.substr(0, prefix.size()), prefix))
    return std::nullopt;
  auto decoded = decodeBase64(value.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so a password may contain colons: "ann:a:b" gives the user "ann"
  // and the password "a:b". Either side may be empty.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<std::string_view> parseBearerAuthorization(std::string_view value) {
  constexpr std::string_view prefix = "Bearer ";
  // With "<=" a prefix without a token is refused. The result is a view into `value` and must not
  // outlive its text.
  if (value.size() <= prefix.size() ||
      !equalsIgnoreCaseAscii(value.substr(0, prefix.size()), prefix))
    return std::nullopt;
  return value.substr(prefix.size());
}

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first, as a negative char would spread its sign over
    // the higher bits.
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    // One or two bytes remain; the missing ones count as zero bits and "=" stands for them, so "M"
    // gives "TQ==".
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> hashPassword(std::string_view password) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  // The text holds the salt and the limits beside the hash. The salt is random, so hashing one
  // password twice gives different texts, and only checkPassword can compare them.
  if (crypto_pwhash_str(out.data(), password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return fail("out of memory while hashing the password");
  return std::string(out.data());
}

bool isPasswordHash(std::string_view hash) {
  // crypto_pwhash_STRBYTES counts the closing zero byte, so a text of that length is already too
  // long.
  if (hash.size() >= crypto_pwhash_STRBYTES) return false;
  if (!hash.starts_with("$argon2id$") && !hash.starts_with("$argon2i$")) return false;
  const std::string text(hash);
  // -1 is a text that is no Argon2 hash; 0 and 1 are hashes (1: with other limits than today's).
  return crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) >= 0;
}

bool checkPassword(const std::string& hash, std::string_view password) {
  // The salt and limits come from `hash` itself, so hashes made with other limits still verify. A
  // malformed hash gives false, just as a wrong password does.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool equalsConstantTime(std::string_view a, std::string_view b) {
  const auto& key = compareKey();
  // sodium_memcmp takes one length for both sides, so texts of any length are first brought to
  // digests of 32 bytes. Both need the same key, or equal texts would differ.
  std::array<unsigned char, 32> ha{}, hb{};
  crypto_generichash(ha.data(), ha.size(), reinterpret_cast<const unsigned char*>(a.data()),
                     a.size(), key.data(), key.size());
  crypto_generichash(hb.data(), hb.size(), reinterpret_cast<const unsigned char*>(b.data()),
                     b.size(), key.data(), key.size());
  return sodium_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

}  // namespace monitor
