/*
 * FUZZ_CHECK tests a condition and hands a failure to failCheck, which prints it and aborts the
 * process. isValidUtf8 and JsonReader both rest on utf8SequenceAt, so they share one definition of
 * well-formed text. JsonReader descends recursively over a single cursor, pos_, which only moves
 * forward: each step either consumes its token or returns false, and a false ends the whole read
 * with no backtracking. isJsonDocument runs that reader from the start of a text and demands that
 * nothing is left over.
 */
#pragma once
// Shared by the fuzz targets: a failed check that stops the run with a message (libFuzzer then
// saves the input), and a strict JSON reader used to check what the monitor writes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// At most 400 bytes of the detail are printed. Backslash is escaped along with the unprintable
// bytes, so a newline shows as \x0a and a real backslash as \x5c, and the two cannot be confused.
[[noreturn]] inline void failCheck(const char* what, const char* file, int line,
                                   std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: ");
    for (unsigned char c : detail.substr(0, 400)) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

// The do/while makes the macro one statement, so it can be the body of an unbraced if or for. The
// condition runs exactly once and may have side effects; the detail is evaluated only on failure.
#define FUZZ_CHECK(cond, detail)                                         \
  do {                                                                   \
    if (!(cond)) ::fuzz::failCheck(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// Appends the UTF-8 form of a code point.
inline void appendUtf8(std::string& out, uint32_t cp) {
  // U+00E9 takes the second branch: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
  // Surrogates and values past U+10FFFF are not refused here, so the caller must exclude them.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0. Written from the RFC's table, independently of the monitor's own
// decoder, so that the two check each other.
inline size_t utf8SequenceAt(std::string_view s, size_t i) {
  // Needs i < s.size(), since the first byte is read without a bounds check.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Tests the bound before reading, so the at(1) comparisons below run only once tail(1) has held.
  auto tail = [&](size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0, as does a stray
  // continuation byte.
  if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (b == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (b == 0xED && at(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (b == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (b == 0xF4 && at(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Empty text counts as valid.
inline bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A strict JSON reader (RFC 8259): one value, optional whitespace around it, strings of valid
// UTF-8 with no raw control characters and only the standard escapes, \u surrogates in pairs.
class JsonReader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit JsonReader(std::string_view text) : s_(text) {}

  // True when the whole text is exactly one JSON value.
  bool document() {
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    return pos_ == s_.size();
  }

  // Reads one string token at the current position into `out` (decoded).
  bool string(std::string& out) {
    // Without an opening quote `out` is left untouched; after any later failure it holds the part
    // decoded so far.
    if (!eat('"')) return false;
    out.clear();
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        // Steps past the backslash first; a text that ends right there fails.
        if (++pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            auto u = hex4();
            if (!u) return false;
            uint32_t cp = *u;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!eat('\\') || !eat('u')) return false;
              auto lo = hex4();
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      size_t n = utf8SequenceAt(s_, pos_);
      if (n == 0) return false;
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
    // The text ended before the closing quote.
    return false;
  }

  size_t position() const { return pos_; }

 private:
  // The cursor moves only on a match, so callers can also use this for optional characters and
  // ignore the result.
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  std::optional<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }
  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool number() {
    eat('-');
    // After a leading 0 no further digit is taken: "01" leaves the "1" unread, and the caller then
    // refuses it as neither a separator nor the end.
    if (eat('0')) {
      // no leading zeros
    } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits();
    } else {
      return false;
    }
    // A point needs at least one digit after it, so "1." fails.
    if (eat('.') && !digits()) return false;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool literal(std::string_view word) {
    // substr shortens at the end of the text, so a cut-off "tru" simply compares unequal.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool value(int depth) {
    // The outermost value has depth 0 and depth 64 is still accepted. The cap bounds the
    // recursion, so deeply nested input fails instead of exhausting the stack.
    if (depth > 64 || pos_ >= s_.size()) return false;
    // Decoded strings and keys are dropped, as only their form matters; repeated keys in an object
    // are therefore accepted.
    std::string scratch;
    switch (s_[pos_]) {
      case '"':
        return string(scratch);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '[': {
        ++pos_;
        skipSpace();
        // The empty array is recognised only here, before the loop. After a comma the loop insists
        // on a value, so "[1,]" fails; objects work the same way with keys.
        if (eat(']')) return true;
        for (;;) {
          skipSpace();
          if (!value(depth + 1)) return false;
          skipSpace();
          if (eat(']')) return true;
          if (!eat(',')) return false;
        }
      }
      case '{': {
        ++pos_;
        skipSpace();
        if (eat('}')) return true;
        for (;;) {
          skipSpace();
          if (!string(scratch)) return false;
          skipSpace();
          if (!eat(':')) return false;
          skipSpace();
          if (!value(depth + 1)) return false;
          skipSpace();
          if (eat('}')) return true;
          if (!eat(',')) return false;
        }
      }
      default:
        // Any other character lands here, and number() refuses whatever is not a minus or a digit.
        return number();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

inline bool isJsonDocument(std::string_view text) {
  return JsonReader(text).document();
}

}  // namespace fuzz
