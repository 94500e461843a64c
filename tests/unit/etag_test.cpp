#include "http/etag.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace monitor {
namespace {

// L bytes of (i*31+7) mod 256: crosses every tail length and stripe boundary of the hash.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 256);
  return s;
}

uint64_t hashOf(std::string_view bytes) {
  BodyHash h;
  h.update(bytes);
  return h.digest();
}

TEST(BodyHash, MatchesPublishedXxh64Values) {
  const struct {
    std::string input;
    uint64_t want;
  } cases[] = {
      {"", 0xEF46DB3751D8E999ULL},
      {"a", 0xD24EC4F1A98C6E5BULL},
      {"abc", 0x44BC2CF5AD770999ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hashOf(c.input), c.want);
  }
}

// The low 32 bits of XXH64 are what a zstd frame carries as its content checksum: these were read
// from frames written by the zstd command for the pattern of each length.
TEST(BodyHash, LowBitsMatchZstdContentChecksums) {
  const std::pair<size_t, uint32_t> cases[] = {
      {1, 0xe858bbb7},   {3, 0x32a487f9},    {4, 0xe3ff8f04},      {7, 0x6c6f9a8e},
      {8, 0x269683e0},   {15, 0x9357caa7},   {31, 0xa39ad4a1},     {32, 0x671cc43d},
      {33, 0xed857664},  {63, 0x2707057f},   {64, 0x5729d17e},     {65, 0xbae65dc1},
      {100, 0x3e70c151}, {1000, 0x28043d35}, {100000, 0xa9b7f843},
  };
  for (const auto& [n, low] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(static_cast<uint32_t>(hashOf(pattern(n))), low);
  }
}

TEST(BodyHash, DigestDoesNotDependOnHowTheBytesAreCut) {
  const std::string data = pattern(1000);
  const uint64_t whole = hashOf(data);
  for (size_t step : {1, 3, 7, 31, 32, 33, 64, 100, 999}) {
    SCOPED_TRACE(step);
    BodyHash h;
    for (size_t at = 0; at < data.size(); at += step)
      h.update(std::string_view(data).substr(at, step));
    h.update("");
    EXPECT_EQ(h.digest(), whole);
  }
  // Cut at uneven places that straddle the 32-byte stripes.
  BodyHash h;
  size_t at = 0;
  for (size_t n : {5, 40, 1, 27, 64, 0, 300}) {
    h.update(std::string_view(data).substr(at, n));
    at += n;
  }
  h.update(std::string_view(data).substr(at));
  EXPECT_EQ(h.digest(), whole);
}

TEST(EntityTag, IsTheHashInQuotedHex) {
  EXPECT_EQ(entityTag(0), "\"0000000000000000\"");
  EXPECT_EQ(entityTag(0xEF46DB3751D8E999ULL), "\"ef46db3751d8e999\"");
  EXPECT_EQ(entityTag(~0ULL), "\"ffffffffffffffff\"");
}

// The same readings as Go's net/http gives If-None-Match (checkIfNoneMatch with scanETag and the
// weak comparison).
TEST(EntityTag, DiffersPerContentCoding) {
  EXPECT_EQ(codedEntityTag("\"0123456789abcdef\"", "gzip"), "\"0123456789abcdef-gzip\"");
  EXPECT_EQ(codedEntityTag("\"0123456789abcdef\"", "zstd"), "\"0123456789abcdef-zstd\"");
}

TEST(IfNoneMatch, HitsAndMisses) {
  const std::string tag = "\"0123456789abcdef\"";
  const struct {
    std::string value;
    bool hit;
  } cases[] = {
      {"\"0123456789abcdef\"", true},
      {"W/\"0123456789abcdef\"", true},
      {"  \"0123456789abcdef\"  ", true},
      {"\"x\", \"0123456789abcdef\"", true},
      {"\"x\",\"0123456789abcdef\"", true},
      {",,\"0123456789abcdef\"", true},
      {"\"x\" ,W/\"0123456789abcdef\"", true},
      {"*", true},
      {"\"x\", *", true},
      {"", false},
      {"   ", false},
      {"\"x\"", false},
      {"\"0123456789ABCDEF\"", false},
      {"0123456789abcdef", false},
      {"\"0123456789abcdef", false},
      {"w/\"0123456789abcdef\"", false},
      {"garbage, \"0123456789abcdef\"", false},
      {"\"a b\", \"0123456789abcdef\"", false},
      {"\"x\"\"0123456789abcdef\"", true},
      {"\"\"", false},
      {"W/", false},
      {std::string("\"\x7f\", \"0123456789abcdef\""), false},
      {std::string("\"\x80\xff\", \"0123456789abcdef\""), true},
      // The body's tag in a content coding names the body too; other suffixes do not.
      {"\"0123456789abcdef-gzip\"", true},
      {"W/\"0123456789abcdef-zstd\"", true},
      {"\"0123456789abcdef-br\"", false},
      {"\"0123456789abcdef-\"", false},
      {"\"0123456789abcdef-gzip-gzip\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ifNoneMatchHits(c.value, tag), c.hit);
  }
}

TEST(ApplyEntityTag, TurnsAMatchIntoNotModifiedOrPreconditionFailed) {
  const uint64_t hash = 0x0123456789abcdefULL;
  const std::string tag = entityTag(hash);
  const struct {
    std::string method;
    std::string ifNoneMatch;  // "-" for no header
    int status;
  } cases[] = {
      {"GET", "-", 200},  {"GET", tag, 304},         {"HEAD", tag, 304},
      {"POST", tag, 412}, {"GET", "\"other\"", 200}, {"PUT", "*", 412},
      {"GET", "*", 304},  {"GET", "nonsense", 200},  {"POST", "\"other\"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.ifNoneMatch);
    Request r;
    r.method = c.method;
    if (c.ifNoneMatch != "-") r.headers.emplace_back("if-none-match", c.ifNoneMatch);
    Response w;
    w.setHeader("Content-Type", "application/json");
    w.body = std::vector<std::string>{"[1,", "2]\n"};
    applyEntityTag(w, r, hash);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header("ETag"), tag);
    // A 304 says that the reply varies with the codings the client takes.
    EXPECT_EQ(w.header("Vary").value_or(""), c.status == 304 ? "Accept-Encoding" : "");
    if (c.status == 200) {
      EXPECT_EQ(w.body.size(), 6u);
      EXPECT_EQ(w.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(w.body.size(), 0u);
      EXPECT_FALSE(w.header("Content-Type"));
    }
  }
  // Error replies keep no tag and are never turned into 304.
  Request r;
  r.method = "GET";
  r.headers.emplace_back("If-None-Match", "*");
  Response w;
  writeError(w, 500, "boom");
  applyEntityTag(w, r, hash);
  EXPECT_EQ(w.status, 500);
  EXPECT_FALSE(w.header("ETag"));
  EXPECT_EQ(w.body, "boom\n");
}

}  // namespace
}  // namespace monitor
