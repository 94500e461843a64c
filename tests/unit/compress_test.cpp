#include "compress.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

namespace monitor {
namespace {

TEST(AcceptsGzip, Table) {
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
  for (int i = 0; i < 5000; ++i) data += "{\"srNo\":" + std::to_string(i) + ",\"status\":\"pending\"},";
  auto packed = gzip(data);
  ASSERT_TRUE(packed.has_value());
  EXPECT_LT(packed->size(), data.size() / 4);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string back(data.size(), '\0');
  size_t n = 0;
  ASSERT_EQ(libdeflate_gzip_decompress(d, packed->data(), packed->size(), back.data(), back.size(), &n),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  back.resize(n);
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace monitor
