#pragma once
// A bounds-checked reader of the top-level elements of one BSON document, for the hot path of
// decoding rows: no allocation, and each element's bytes are checked against its type before it is
// handed out. Malformed input (lengths past the end, a missing terminator, an unknown type) ends
// the walk with `malformed()` set; it never reads outside the given bytes.

#include <bson/bson.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace monitor {

struct BsonElement {
  bson_type_t type;
  std::string_view key;
  const uint8_t* value;  // the value's bytes, `size` of them
  uint32_t size;

  int32_t int32() const { return static_cast<int32_t>(le32(value)); }
  int64_t int64() const { return static_cast<int64_t>(le64(value)); }
  double dbl() const {
    uint64_t bits = le64(value);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  bool boolean() const { return value[0] != 0; }
  // The text of a string, symbol or JavaScript code value (without its terminating NUL).
  std::string_view text() const {
    return {reinterpret_cast<const char*>(value + 4), le32(value) - 1};
  }

  static uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  static uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }
};

class BsonReader {
 public:
  BsonReader(const uint8_t* data, size_t len) {
    if (len < 5 || len > UINT32_MAX || BsonElement::le32(data) != len || data[len - 1] != 0) {
      malformed_ = true;
      return;
    }
    p_ = data + 4;
    end_ = data + len - 1;  // the document's terminating NUL
  }

  // The next element, or false at the end of the document or at malformed bytes.
  bool next(BsonElement& e) {
    if (malformed_ || p_ >= end_) return false;
    const uint8_t type = *p_++;
    const uint8_t* keyEnd = keyEndFrom(p_);
    if (keyEnd == end_) return bad();
    e.type = static_cast<bson_type_t>(type);
    e.key = {reinterpret_cast<const char*>(p_), static_cast<size_t>(keyEnd - p_)};
    e.value = keyEnd + 1;
    const size_t left = static_cast<size_t>(end_ - e.value);
    size_t size = 0;
    switch (type) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_DATE_TIME:
      case BSON_TYPE_TIMESTAMP:
      case BSON_TYPE_INT64:
        size = 8;
        break;
      case BSON_TYPE_INT32:
        size = 4;
        break;
      case BSON_TYPE_BOOL:
        size = 1;
        if (left >= 1 && e.value[0] > 1) return bad();
        break;
      case BSON_TYPE_OID:
        size = 12;
        break;
      case BSON_TYPE_DECIMAL128:
        size = 16;
        break;
      case BSON_TYPE_UNDEFINED:
      case BSON_TYPE_NULL:
      case BSON_TYPE_MINKEY:
      case BSON_TYPE_MAXKEY:
        size = 0;
        break;
      case BSON_TYPE_UTF8:
      case BSON_TYPE_CODE:
      case BSON_TYPE_SYMBOL:
        if (!stringAt(e.value, left, size)) return bad();
        break;
      case BSON_TYPE_DBPOINTER:
        if (!stringAt(e.value, left, size) || left - size < 12) return bad();
        size += 12;
        break;
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        if (left < 5) return bad();
        size = BsonElement::le32(e.value);
        if (size < 5 || size > left || e.value[size - 1] != 0) return bad();
        break;
      }
      case BSON_TYPE_BINARY: {
        if (left < 5) return bad();
        const uint32_t n = BsonElement::le32(e.value);
        if (n > left - 5) return bad();
        size = 5 + size_t{n};
        if (e.value[4] == BSON_SUBTYPE_BINARY_DEPRECATED &&
            (n < 4 || BsonElement::le32(e.value + 5) != n - 4)) {
          return bad();
        }
        break;
      }
      case BSON_TYPE_REGEX: {
        const auto* a = static_cast<const uint8_t*>(std::memchr(e.value, 0, left));
        if (a == nullptr) return bad();
        const size_t rest = left - static_cast<size_t>(a + 1 - e.value);
        const auto* b = static_cast<const uint8_t*>(std::memchr(a + 1, 0, rest));
        if (b == nullptr) return bad();
        size = static_cast<size_t>(b + 1 - e.value);
        break;
      }
      case BSON_TYPE_CODEWSCOPE: {
        if (left < 14) return bad();
        size = BsonElement::le32(e.value);
        size_t code = 0;
        if (size < 14 || size > left || !stringAt(e.value + 4, size - 4, code) ||
            size - 4 - code < 5)
          return bad();
        const uint8_t* scope = e.value + 4 + code;
        if (BsonElement::le32(scope) != size - 4 - code || scope[size - 4 - code - 1] != 0)
          return bad();
        break;
      }
      default:
        return bad();
    }
    if (size > left) return bad();
    e.size = static_cast<uint32_t>(size);
    p_ = e.value + size;
    return true;
  }

  bool malformed() const { return malformed_; }

 private:
  // A length-prefixed, NUL-terminated string at p with `left` bytes available.
  static bool stringAt(const uint8_t* p, size_t left, size_t& size) {
    if (left < 5) return false;
    const uint32_t n = BsonElement::le32(p);
    if (n < 1 || n > left - 4 || p[4 + n - 1] != 0) return false;
    size = 4 + size_t{n};
    return true;
  }
  // The key's terminating NUL from p on, or end_ when there is none. Keys are short: eight bytes
  // at a time while eight are left (the lowest flagged byte of a word is its first NUL), then byte
  // by byte.
  const uint8_t* keyEndFrom(const uint8_t* p) const {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    while (end_ - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
      if (const uint64_t zero = (w - kOnes) & ~w & kHigh; zero != 0)
        return p + std::countr_zero(zero) / 8;
      p += 8;
    }
    while (p < end_ && *p != 0) ++p;
    return p;
  }
  bool bad() {
    malformed_ = true;
    return false;
  }

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool malformed_ = false;
};

}  // namespace monitor
