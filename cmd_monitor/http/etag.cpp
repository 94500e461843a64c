/*
 * Hashes a reply body as it is fed in, turns the hash into the reply's ETag, and drops the body
 * when If-None-Match names that tag. BodyHash::update mixes whole 32-byte stripes and keeps the
 * remainder for digest, which is const and so may be called between updates. applyEntityTag
 * formats the finished hash and lets ifNoneMatchHits decide whether the full reply stands.
 */
#include "http/etag.hpp"

#include <bit>
#include <cstring>

namespace monitor {
namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// Little-endian reads, as the hash is defined on them.
uint64_t read64(const unsigned char* p) {
  uint64_t v;
  // Copied rather than read through a cast pointer, since update passes addresses of any
  // alignment.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint32_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

uint64_t round(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  acc = std::rotl(acc, 31);
  return acc * kP1;
}

uint64_t mergeRound(uint64_t acc, uint64_t val) {
  acc ^= round(0, val);
  return acc * kP1 + kP4;
}

void stripe(uint64_t* acc, const unsigned char* p) {
  acc[0] = round(acc[0], read64(p));
  acc[1] = round(acc[1], read64(p + 8));
  acc[2] = round(acc[2], read64(p + 16));
  acc[3] = round(acc[3], read64(p + 24));
}

// Leading and trailing blanks as HTTP header values may carry them.
std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The entity tag at the start of `s` (W/"..." or "..."), and the rest; empty when there is none.
std::string_view scanTag(std::string_view s, std::string_view& rest) {
  s = trimSpace(s);
  // With W/ present there are at least two characters, so the subtraction below cannot wrap.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      // The tag keeps its prefix and both quotes: W/"ab", "c" returns W/"ab" and leaves , "c" in
      // rest.
      return s.substr(0, i + 1);
    }
    // Characters allowed inside a tag: anything visible but the quote, and bytes above ASCII.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

std::string_view withoutWeak(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

}  // namespace

void BodyHash::update(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  if (buffered_ + n < 32) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(buf_ + buffered_, p, n);
    buffered_ += n;
    return;
  }
  if (buffered_ != 0) {
    // Between calls buffered_ stays below 32. With 10 bytes buffered and 60 new ones, 22 complete
    // the first stripe, 32 are mixed straight from the input and 6 are kept.
    size_t fill = 32 - buffered_;
    std::memcpy(buf_ + buffered_, p, fill);
    stripe(acc_, buf_);
    p += fill;
    n -= fill;
    buffered_ = 0;
  }
  while (n >= 32) {
    stripe(acc_, p);
    p += 32;
    n -= 32;
  }
  if (n != 0) std::memcpy(buf_, p, n);
  buffered_ = n;
}

uint64_t BodyHash::digest() const {
  uint64_t h;
  if (total_ >= 32) {
    h = std::rotl(acc_[0], 1) + std::rotl(acc_[1], 7) + std::rotl(acc_[2], 12) +
        std::rotl(acc_[3], 18);
    for (uint64_t v : acc_) h = mergeRound(h, v);
  } else {
    // Below 32 bytes no stripe has been mixed, so acc_[2] still has its initial value.
    h = acc_[2] + kP5;  // the seed, 0
  }
  h += total_;
  const unsigned char* p = buf_;
  size_t n = buffered_;
  // At most 31 bytes remain: 31 go as three words of 8, one of 4 and three single bytes.
  for (; n >= 8; p += 8, n -= 8) {
    h ^= round(0, read64(p));
    h = std::rotl(h, 27) * kP1 + kP4;
  }
  if (n >= 4) {
    h ^= static_cast<uint64_t>(read32(p)) * kP1;
    h = std::rotl(h, 23) * kP2 + kP3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) {
    h ^= *p * kP5;
    h = std::rotl(h, 11) * kP1;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

std::string entityTag(uint64_t hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag(18, '"');
  // The lowest four bits go to index 16 and the digits run back to index 1, leaving the quotes at
  // 0 and 17. Leading zeros are kept, so the length is fixed.
  for (int i = 15; i >= 0; --i, hash >>= 4) tag[1 + i] = kHex[hash & 15];
  return tag;
}

std::string codedEntityTag(std::string_view etag, std::string_view coding) {
  if (etag.size() < 2 || etag.back() != '"') return std::string(etag);
  std::string out(etag.substr(0, etag.size() - 1));
  out += '-';
  out += coding;
  out += '"';
  return out;
}

bool ifNoneMatchHits(std::string_view value, std::string_view etag) {
  for (;;) {
    // Each pass drops a comma, consumes a tag or returns, so the loop ends.
    value = trimSpace(value);
    if (value.empty()) return false;
    if (value.front() == ',') {
      value.remove_prefix(1);
      continue;
    }
    if (value.front() == '*') return true;
    std::string_view rest;
    std::string_view tag = scanTag(value, rest);
    if (tag.empty()) return false;
    if (withoutWeak(tag) == withoutWeak(etag)) return true;
    for (std::string_view coding : {"gzip", "zstd"}) {
      if (withoutWeak(tag) == codedEntityTag(withoutWeak(etag), coding)) return true;
    }
    value = rest;
  }
}

void applyEntityTag(Response& w, const Request& r, uint64_t bodyHash) {
  if (w.status != 200) return;
  const std::string tag = entityTag(bodyHash);
  // Set before the comparison, so 304 and 412 replies carry the tag too.
  w.setHeader("ETag", tag);
  auto inm = r.header("If-None-Match");
  if (!inm || !ifNoneMatchHits(*inm, tag)) return;
  w.status = (r.method == "GET" || r.method == "HEAD") ? 304 : 412;
  w.body.clear();
  w.removeHeader("Content-Type");
  if (w.status == 304) w.setHeader("Vary", "Accept-Encoding");
}

}  // namespace monitor
