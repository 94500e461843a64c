/*
 * Checks how Accept-Encoding values are read and that compressed bodies unpack to the same bytes.
 * Tables drive the header tests, while the round trips decompress with libdeflate and libzstd
 * directly instead of project code. The zstd half is built only when MONITOR_HAVE_ZSTD is defined.
 */
#include "http/compress.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

namespace monitor {
namespace {

TEST(AcceptsGzip, Table) {
  // Names match whole and in any case, with "x-gzip" as an alias. Only a weight of zero refuses:
  // q=0.000 does, q=0.001 does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, GZIP", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // an explicit refusal wins over the wildcard
      {"identity", false},
      {"", false},
      {"gzipx", false},
      {"x-gzip", true},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(acceptsGzip(header), want);
  }
}

TEST(Gzip, RoundTrips) {
  std::string data;
  for (int i = 0; i < 5000; ++i)
    data += "{\"srNo\":" + std::to_string(i) + ",\"status\":\"pending\"},";
  auto packed = gzip(data);
  ASSERT_TRUE(packed.has_value());
  EXPECT_LT(packed->size(), data.size() / 4);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // The buffer has exactly the original size, so longer output would fail to decompress.
  std::string back(data.size(), '\0');
  size_t n = 0;
  ASSERT_EQ(
      libdeflate_gzip_decompress(d, packed->data(), packed->size(), back.data(), back.size(), &n),
      LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  back.resize(n);
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace monitor

#ifdef MONITOR_HAVE_ZSTD
#include <zstd.h>

namespace monitor {
namespace {

TEST(AcceptsZstd, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zstd", true},       {"gzip, deflate, br, zstd", true}, {"ZSTD;q=0.5", true},
      {"zstd;q=0", false},  {"zstd; q=0.000, gzip", false},    {"zstd;q=0.001", true},
      {"*", false},  // a wildcard gets gzip, as before
      {"gzip", false},      {"xzstd, zstdx", false},           {"", false},
      {" zstd ;q=1", true},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(acceptsZstd(header), want);
  }
}

TEST(Zstd, RoundTripsAndShrinksJson) {
  std::string json = "[";
  for (int i = 0; i < 5000; ++i)
    json += R"({"srNo":)" + std::to_string(i) + R"(,"status":"pending"},)";
  // Turns the last comma into the closing bracket.
  json.back() = ']';
  for (const std::string& data : {std::string(), std::string("x"), json}) {
    SCOPED_TRACE(data.size());
    auto packed = zstd(data);
    ASSERT_TRUE(packed);
    // The 16 spare bytes let output that is too long show up as a difference, and give the empty
    // input a buffer.
    std::string out(data.size() + 16, '\0');
    size_t n = ZSTD_decompress(out.data(), out.size(), packed->data(), packed->size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(n);
    EXPECT_EQ(out, data);
  }
  // Only the repetitive JSON is held to a ratio, as frame overhead makes tiny inputs grow.
  EXPECT_LT(zstd(json)->size(), json.size() / 10);
}

}  // namespace
}  // namespace monitor
#endif
