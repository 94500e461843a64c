// ETag and If-None-Match on the JSON endpoints, against the real database.

#include <libdeflate.h>

#include <string>
#include <string_view>
#include <vector>

#include "api_fixture.hpp"
#include "http/etag.hpp"

using namespace testing_support;

namespace {

std::string row(int srNo, const std::string& status) {
  return R"({"_id":)" + std::to_string(srNo) + R"(,"srNo":)" + std::to_string(srNo) +
         R"(,"firstName":"F)" + std::to_string(srNo) + R"(","lastName":"L","email":"e)" +
         std::to_string(srNo) + R"(@x.edu","status":")" + status + R"(","claimedBy":"node-1/7"})";
}

std::vector<std::string> rows(int n) {
  std::vector<std::string> docs;
  for (int i = 1; i <= n; ++i) docs.push_back(row(i, i % 3 ? "pending" : "in_progress"));
  return docs;
}

std::string tagOf(const std::string& body) {
  monitor::BodyHash h;
  h.update(body);
  return monitor::entityTag(h.digest());
}

std::string gunzip(const std::string& packed) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string out(64 << 20, '\0');
  size_t n = 0;
  auto r = libdeflate_gzip_decompress(d, packed.data(), packed.size(), out.data(), out.size(), &n);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return "<not gzip>";
  out.resize(n);
  return out;
}

// The tag's shape: 16 lower-case hexadecimal digits in double quotes.
bool isTagShape(std::string_view tag) {
  if (tag.size() != 18 || tag.front() != '"' || tag.back() != '"') return false;
  for (char c : tag.substr(1, 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Each endpoint's 200 carries the tag of its exact body; the same request with that tag gets 304
// and no body; every 200, with or without a tag that misses, is the same bytes.
TEST_F(ApiTest, JsonRepliesCarryTheTagOfTheirBodyAndAnswer304ToIt) {
  // Enough rows for the reply to leave in several pieces and be compressed.
  mongo->insertJson("faculty", rows(3000));
  mongo->insertJson("student", {row(1, "done")});
  auto& m = startMonitor();
  for (const std::string path : {"/api/rows", "/api/stats-all"}) {
    SCOPED_TRACE(path);
    auto plain = m.get(path);
    ASSERT_EQ(plain.status, 200);
    const std::string tag = plain.header("etag");
    EXPECT_TRUE(isTagShape(tag)) << tag;
    EXPECT_EQ(tag, tagOf(plain.body));

    const struct {
      std::string method;
      std::map<std::string, std::string> headers;
      int status;
    } cases[] = {
        {"GET", {{"If-None-Match", tag}}, 304},
        {"GET", {{"If-None-Match", "W/" + tag}}, 304},
        {"GET", {{"If-None-Match", "\"0000000000000000\", " + tag}}, 304},
        {"GET", {{"If-None-Match", "*"}}, 304},
        {"HEAD", {{"If-None-Match", tag}}, 304},
        {"GET", {{"If-None-Match", tag}, {"Accept-Encoding", "gzip"}}, 304},
        {"POST", {{"If-None-Match", tag}}, 412},
        // Misses: the plain reply.
        {"GET", {{"If-None-Match", "\"0000000000000000\""}}, 200},
        {"GET", {{"If-None-Match", tag.substr(1, 16)}}, 200},
        {"GET", {{"If-None-Match", tag.substr(0, 17)}}, 200},
        {"GET", {{"If-None-Match", "junk, " + tag}}, 200},
        {"GET", {{"If-None-Match", ""}}, 200},
        {"POST", {{"If-None-Match", "\"0000000000000000\""}}, 200},
        {"GET", {}, 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " +
                   (c.headers.count("If-None-Match") ? c.headers.at("If-None-Match") : "-"));
      auto reply = httpRequest(m.port(), c.method, path, c.headers);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.header("etag"), tag);
      if (c.status == 200) {
        EXPECT_EQ(reply.body, plain.body);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.header("content-length"), std::to_string(plain.body.size()));
      } else {
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("content-type"), "");
        EXPECT_EQ(reply.header("content-encoding"), "");
        // A 304 announces no length: one would have to be the full reply's.
        if (c.status == 304) {
          EXPECT_EQ(reply.headers.count("content-length"), 0u);
        }
      }
    }
  }
  // A client that accepts gzip gets the compressed reply of the same bytes, with a tag of its own
  // (each coding is a representation of its own); that tag brings a 304 too, with Vary.
  auto plain = m.get("/api/rows");
  auto packed = httpRequest(m.port(), "GET", "/api/rows", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(packed.header("content-encoding"), "gzip");
  const std::string tag = plain.header("etag");
  EXPECT_EQ(packed.header("etag"), tag.substr(0, tag.size() - 1) + "-gzip\"");
  EXPECT_EQ(gunzip(packed.body), plain.body);
  auto again = httpRequest(m.port(), "GET", "/api/rows",
                           {{"Accept-Encoding", "gzip"}, {"If-None-Match", packed.header("etag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header("vary"), "Accept-Encoding");
}

#ifdef MONITOR_HAVE_ZSTD
}  // namespace
#include <zstd.h>
namespace {

// A browser that offers zstd gets it; one that refuses it, or offers only gzip, gets gzip. The
// bytes inside are the same; the tag names the coding.
TEST_F(ApiTest, ZstdForClientsThatOfferIt) {
  mongo->insertJson("faculty", rows(300));
  auto& m = startMonitor();
  auto plain = m.get("/api/rows");
  ASSERT_EQ(plain.status, 200);
  const struct {
    std::string acceptEncoding;
    std::string coding;
  } cases[] = {
      {"gzip, deflate, br, zstd", "zstd"},
      {"zstd", "zstd"},
      {"gzip, zstd;q=0", "gzip"},
      {"gzip", "gzip"},
      {"*", "gzip"},
      {"zstd;q=0", ""},
      {"br", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    auto reply = httpRequest(m.port(), "GET", "/api/rows", {{"Accept-Encoding", c.acceptEncoding}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-encoding"), c.coding);
    const std::string tag = plain.header("etag");
    EXPECT_EQ(reply.header("etag"),
              c.coding.empty() ? tag : tag.substr(0, tag.size() - 1) + "-" + c.coding + "\"");
    EXPECT_EQ(reply.header("vary"), "Accept-Encoding");
    std::string body = reply.body;
    if (c.coding == "gzip") body = gunzip(reply.body);
    if (c.coding == "zstd") {
      body.assign(plain.body.size() + 16, '\0');
      size_t n = ZSTD_decompress(body.data(), body.size(), reply.body.data(), reply.body.size());
      ASSERT_FALSE(ZSTD_isError(n));
      body.resize(n);
    }
    EXPECT_EQ(body, plain.body);
  }
}
#endif

// Stats hold the time of their read, so no two replies are alike: they carry no tag, and an
// If-None-Match gets the whole reply.
TEST_F(ApiTest, StatsCarryNoTag) {
  mongo->insertJson("faculty", rows(5));
  auto& m = startMonitor();
  auto a = m.get("/api/stats");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("etag"), "");
  auto star = httpRequest(m.port(), "GET", "/api/stats", {{"If-None-Match", "*"}});
  EXPECT_EQ(star.status, 200);
  EXPECT_TRUE(star.body.starts_with("{\"total\":5,")) << star.body;
}

// A change to a row changes the tag, and the old tag then gets the full new reply.
TEST_F(ApiTest, ChangedRowsChangeTheTag) {
  mongo->insertJson("faculty", rows(50));
  auto& m = startMonitor();
  auto before = m.get("/api/rows");
  const std::string oldTag = before.header("etag");
  ASSERT_EQ(httpRequest(m.port(), "GET", "/api/rows", {{"If-None-Match", oldTag}}).status, 304);

  mongo->drop("faculty");
  auto docs = rows(50);
  docs[49] = row(50, "done");
  mongo->insertJson("faculty", docs);
  auto after = httpRequest(m.port(), "GET", "/api/rows", {{"If-None-Match", oldTag}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.header("etag"), oldTag);
  EXPECT_EQ(after.header("etag"), tagOf(after.body));
  EXPECT_NE(
      after.body.find(
          R"("srNo":50,"firstName":"F50","lastName":"L","email":"e50@x.edu","status":"done")"),
      std::string::npos);

  // An empty collection's "null" reply is tagged too.
  mongo->drop("faculty");
  auto empty = m.get("/api/rows");
  EXPECT_EQ(empty.body, "null\n");
  EXPECT_EQ(empty.header("etag"), tagOf("null\n"));
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/rows", {{"If-None-Match", tagOf("null\n")}}).status,
            304);
}

// Error replies carry no tag, and a condition never hides one.
TEST_F(ApiTest, ErrorRepliesIgnoreIfNoneMatch) {
  mongo->insertJson("faculty", {row(1, "pending"), R"({"_id":2,"srNo":"two","status":"pending"})"});
  auto& m = startMonitor();
  for (const std::string path : {"/api/rows", "/api/stats"}) {
    SCOPED_TRACE(path);
    auto reply = httpRequest(m.port(), "GET", path, {{"If-None-Match", "*"}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("etag"), "");
    EXPECT_TRUE(reply.body.starts_with("error decoding key srNo: ")) << reply.body;
  }
}

}  // namespace
