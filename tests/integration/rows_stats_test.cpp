// /api/rows and /api/stats against the real database.

#include <cctype>
#include <map>
#include <string_view>

#include "api_fixture.hpp"

using namespace testing_support;

namespace {

const std::string kZero = "0001-01-01T00:00:00Z";
// Whether `text` is "YYYY-MM-DDTHH:MM:SS", a fraction of 1 to 9 digits or none, then "Z" or an
// offset "+HH:MM" / "-HH:MM".
bool isStatsTime(std::string_view text) {
  auto shaped = [](std::string_view s, std::string_view shape) {
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
        return false;
    }
    return true;
  };
  constexpr std::string_view kSeconds = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kSeconds.size() || !shaped(text.substr(0, kSeconds.size()), kSeconds))
    return false;
  text.remove_prefix(kSeconds.size());
  if (text.starts_with('.')) {
    size_t digits = 1;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 1 || digits > 10) return false;
    text.remove_prefix(digits);
  }
  return text == "Z" ||
         ((text.starts_with('+') || text.starts_with('-')) && shaped(text.substr(1), "dd:dd"));
}

// Whether a /api/stats body ends in its "updated" key with a time of that shape.
bool endsWithUpdated(std::string_view body) {
  constexpr std::string_view kKey = "\"updated\":\"", kEnd = "\"}\n";
  const size_t key = body.rfind(kKey);
  if (key == std::string_view::npos || !body.ends_with(kEnd)) return false;
  const size_t from = key + kKey.size();
  if (from > body.size() - kEnd.size()) return false;
  return isStatsTime(body.substr(from, body.size() - kEnd.size() - from));
}

std::string row(int srNo, const std::string& status, const std::string& extra = "") {
  return R"({"_id":)" + std::to_string(srNo) + R"(,"srNo":)" + std::to_string(srNo) +
         R"(,"firstName":"F)" + std::to_string(srNo) + R"(","lastName":"L","email":"e)" +
         std::to_string(srNo) + R"(@x.edu","status":")" + status + "\"" + extra + "}";
}

// The stats body without its time, which the caller checks with kUpdated.
std::string statsPrefix(const std::string& stats) {
  return stats.substr(0, stats.find(",\"updated\":"));
}

TEST_F(ApiTest, EmptyAndMissingCollections) {
  mongo->insertJson("student", {row(1, "pending")});
  mongo->drop("student");
  auto& m = startMonitor();
  for (const std::string coll : {"faculty", "student"}) {  // never created / dropped
    SCOPED_TRACE(coll);
    ASSERT_EQ(m.get("/api/switch?coll=" + coll).status, 200);
    auto rows = m.get("/api/rows");
    EXPECT_EQ(rows.status, 200);
    EXPECT_EQ(rows.header("content-type"), "application/json");
    EXPECT_EQ(rows.body, "null\n");
    auto stats = m.get("/api/stats");
    EXPECT_EQ(stats.status, 200);
    EXPECT_EQ(statsPrefix(stats.body),
              R"({"total":0,"pending":0,"inProgress":0,"done":0,"failed":0,"nodes":{})");
    EXPECT_TRUE(endsWithUpdated(stats.body)) << stats.body;
  }
}

TEST_F(ApiTest, StatsThreeRowExample) {
  mongo->insertJson("faculty", {row(1, "pending"), row(2, "in_progress", R"(,"claimedBy":"w1/4")"),
                                row(3, "in_progress", R"(,"claimedBy":"w2/7")")});
  auto& m = startMonitor();
  auto stats = m.get("/api/stats");
  EXPECT_EQ(
      statsPrefix(stats.body),
      R"({"total":3,"pending":1,"inProgress":2,"done":0,"failed":0,"nodes":{"w1/4":1,"w2/7":1})");
}

TEST_F(ApiTest, StatsCountsStatusesAndNodes) {
  mongo->insertJson(
      "faculty",
      {
          row(1, "pending"), row(2, "in_progress", R"(,"claimedBy":"w1/4")"),
          row(3, "in_progress", R"(,"claimedBy":"w2/7")"),
          row(4, "in_progress", R"(,"claimedBy":"w2/7")"),
          row(5, "in_progress"),  // no claimedBy: the empty key
          row(6, "Done"),         // counts only in total
          row(7, "cancelled"), row(8, "done"), row(9, "failed", R"(,"error":"boom")"),
          row(10, "done", R"(,"claimedBy":"w9/1")"),  // only rows in progress count per node
      });
  auto& m = startMonitor();
  auto stats = m.get("/api/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.header("content-type"), "application/json");
  EXPECT_EQ(
      statsPrefix(stats.body),
      R"({"total":10,"pending":1,"inProgress":4,"done":2,"failed":1,"nodes":{"":1,"w1/4":1,"w2/7":2})");
  EXPECT_TRUE(endsWithUpdated(stats.body)) << stats.body;
}

TEST_F(ApiTest, StatsTimeIsLocalWithItsOffset) {
  // POSIX zone strings: "XST-2" is two hours east of UTC.
  const std::vector<std::pair<std::string, std::string>> zones = {
      {"XST-2", "+02:00"}, {"YST5:30", "-05:30"}, {"UTC0", "Z"}};
  for (const auto& [tz, suffix] : zones) {
    SCOPED_TRACE(tz);
    MonitorProcess m(db().uri(), {}, true, {{"TZ", tz}});
    ASSERT_TRUE(m.waitReady()) << m.log();
    auto stats = m.get("/api/stats");
    ASSERT_TRUE(endsWithUpdated(stats.body)) << stats.body;
    EXPECT_TRUE(stats.body.ends_with(suffix + "\"}\n")) << stats.body;
  }
}

TEST_F(ApiTest, RowsInSrNoOrderWithExactEncoding) {
  const int64_t ms = 1792736594123;  // 2026-10-23T06:23:14.123Z
  mongo->insertJson(
      "faculty",
      {
          R"({"_id":3,"srNo":3,"firstName":"<b>Zoë</b>","lastName":"O'Brien & Co","email":"z@x.edu","status":"in_progress","claimedBy":"node-3/1234","claimedAt":)" +
              dateJson(ms) + R"(,"attempts":2,"updatedAt":)" + dateJson(ms + 1) + "}",
          R"({"_id":1,"srNo":1,"status":"done","Status":"done","attempts":{"$numberLong":"1"}})",
          R"({"_id":2,"srNo":2.0,"status":"failed","error":"line1\nline2\u2028","extra":{"x":[1,2]}})",
      });
  auto& m = startMonitor();
  auto rows = m.get("/api/rows");
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(rows.header("content-type"), "application/json");
  EXPECT_EQ(
      rows.body,
      "["
      R"({"srNo":1,"firstName":"","lastName":"","email":"","status":"done","claimedBy":"","claimedAt":")" +
          kZero + R"(","doneAt":")" + kZero + R"(","attempts":1,"error":"","updatedAt":")" + kZero +
          R"("},)"
          R"({"srNo":2,"firstName":"","lastName":"","email":"","status":"failed","claimedBy":"","claimedAt":")" +
          kZero + R"(","doneAt":")" + kZero +
          R"(","attempts":0,"error":"line1\nline2\u2028","updatedAt":")" + kZero +
          R"("},)"
          R"({"srNo":3,"firstName":"\u003cb\u003eZoë\u003c/b\u003e","lastName":"O'Brien \u0026 Co","email":"z@x.edu",)"
          R"("status":"in_progress","claimedBy":"node-3/1234","claimedAt":"2026-10-23T06:23:14.123Z",)"
          R"("doneAt":")" +
          kZero +
          R"(","attempts":2,"error":"","updatedAt":"2026-10-23T06:23:14.124Z"}])"
          "\n");
}

TEST_F(ApiTest, UndecodableRowFailsTheWholeRead) {
  struct Case {
    std::string doc;
    std::string bodyStart;
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {R"({"_id":2,"srNo":"two","status":"pending"})", "error decoding key srNo: ", "string"},
      {R"({"_id":2,"srNo":2,"attempts":1.5})", "error decoding key attempts: ", "fraction"},
      {R"({"_id":2,"srNo":2,"doneAt":{"when":"later"}})",
       "error decoding key doneAt: ", "embedded document"},
      // Named by the field's key, whatever spelling the document stored.
      {R"({"_id":2,"srNo":2,"Status":5})", "error decoding key status: ", "32-bit integer"},
      {"{\"_id\":2,\"srNo\":2,\"EMA\u0130L\":true}", "error decoding key email: ", "boolean"},
      // A date RFC 3339 cannot write: named by row and field, not a broken body.
      {R"({"_id":2,"srNo":2,"doneAt":{"$date":{"$numberLong":"253402300800000"}}})",
       "row srNo=2: doneAt lies outside the years 0 to 9999", "doneAt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    mongo->drop("faculty");
    mongo->insertJson("faculty", {row(1, "pending"), c.doc, row(3, "pending")});
    if (!monitor) startMonitor();
    for (const std::string path : {"/api/rows", "/api/stats"}) {
      SCOPED_TRACE(path);
      auto reply = monitor->get(path);
      bool dateCase = c.bodyStart.starts_with("row ");
      if (dateCase && path == "/api/stats") {
        // Stats never writes row dates: the row counts like any other.
        EXPECT_EQ(reply.status, 200);
        continue;
      }
      EXPECT_EQ(reply.status, 500);
      EXPECT_TRUE(reply.body.starts_with(c.bodyStart)) << reply.body;
      EXPECT_NE(reply.body.find(c.mentions), std::string::npos) << reply.body;
      EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1);
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(ApiTest, HeadAndOtherMethodsReadToo) {
  mongo->insertJson("faculty", {row(1, "pending")});
  auto& m = startMonitor();
  auto get = m.get("/api/rows");
  auto post = m.post("/api/rows");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, get.body);
  auto head = httpRequest(m.port(), "HEAD", "/api/rows");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

}  // namespace

#include <libdeflate.h>

namespace {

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

TEST_F(ApiTest, LargeJsonRepliesAreGzippedForClientsThatAcceptIt) {
  std::vector<std::string> docs;
  for (int i = 1; i <= 300; ++i) docs.push_back(row(i, i % 3 ? "pending" : "done"));
  mongo->insertJson("faculty", docs);
  auto& m = startMonitor();
  auto plain = m.get("/api/rows");
  ASSERT_EQ(plain.status, 200);
  ASSERT_GE(plain.body.size(), 8192u);
  EXPECT_EQ(plain.header("content-encoding"), "");
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");

  auto packed = httpRequest(m.port(), "GET", "/api/rows", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("content-encoding"), "gzip");
  EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
  EXPECT_EQ(packed.header("content-type"), "application/json");
  EXPECT_EQ(packed.header("content-length"), std::to_string(packed.body.size()));
  EXPECT_LT(packed.body.size(), plain.body.size() / 3);
  EXPECT_EQ(gunzip(packed.body), plain.body);

  // Small replies, refusals and error replies go out as they are.
  auto refused = httpRequest(m.port(), "GET", "/api/rows", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(refused.header("content-encoding"), "");
  EXPECT_EQ(refused.body, plain.body);
  auto small = httpRequest(m.port(), "GET", "/api/stats", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.header("content-encoding"), "");
  EXPECT_TRUE(small.body.starts_with(R"({"total":300,)")) << small.body;
}

// Replies read one after another off one connection's bytes, each framed by its Content-Length
// (a reply to HEAD has none of the body it announces). Whatever follows the last is `rest`.
struct WireReply {
  std::string statusLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

std::vector<WireReply> splitReplies(std::string_view bytes, const std::vector<bool>& toHead,
                                    std::string& rest) {
  std::vector<WireReply> out;
  for (bool head : toHead) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    WireReply r;
    std::string_view head_ = bytes.substr(0, end);
    auto eol = head_.find("\r\n");
    r.statusLine = std::string(head_.substr(0, eol));
    while (eol != std::string_view::npos) {
      head_.remove_prefix(eol + 2);
      eol = head_.find("\r\n");
      std::string_view line = head_.substr(0, eol);
      auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      r.headers[name] = std::string(value);
    }
    bytes.remove_prefix(end + 4);
    const size_t length =
        head ? 0
             : std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
    if (bytes.size() < length) break;
    r.body = std::string(bytes.substr(0, length));
    bytes.remove_prefix(length);
    out.push_back(std::move(r));
  }
  rest = std::string(bytes);
  return out;
}

std::vector<std::string> manyRows(int n) {
  std::vector<std::string> docs;
  for (int i = 1; i <= n; ++i)
    docs.push_back(row(i, i % 4 ? "pending" : "in_progress", R"(,"claimedBy":"node-1/7")"));
  return docs;
}

// A reply of some hundred kilobytes leaves in several pieces: on one keep-alive connection, the
// replies to GET, HEAD and a gzip GET of it and to a request after them stay framed exactly.
TEST_F(ApiTest, LargeRowsRepliesKeepTheConnectionInStep) {
  mongo->insertJson("faculty", manyRows(2000));
  auto& m = startMonitor();
  const auto reference = m.get("/api/rows");
  ASSERT_EQ(reference.status, 200);
  ASSERT_GT(reference.body.size(), 400u * 1024);
  ASSERT_TRUE(reference.body.starts_with(R"([{"srNo":1,"firstName":"F1",)"));
  ASSERT_TRUE(reference.body.ends_with("}]\n"));

  const auto ex =
      rawExchange(m.port(),
                  "GET /api/rows HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  "HEAD /api/rows HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  "GET /api/rows HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n"
                  "GET /api/stats HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                  std::chrono::seconds(60));
  EXPECT_TRUE(ex.closed);
  std::string rest;
  const auto replies = splitReplies(ex.received, {false, true, false, false}, rest);
  ASSERT_EQ(replies.size(), 4u) << ex.received.substr(0, 300);
  EXPECT_EQ(rest, "");
  for (const auto& r : replies) EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");

  EXPECT_EQ(replies[0].headers.at("content-length"), std::to_string(reference.body.size()));
  EXPECT_EQ(replies[0].headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(replies[0].headers.at("vary"), "Accept-Encoding");
  EXPECT_TRUE(replies[0].body == reference.body);

  EXPECT_EQ(replies[1].headers.at("content-length"), std::to_string(reference.body.size()));
  EXPECT_EQ(replies[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(replies[1].headers.count("content-encoding"), 0u);

  EXPECT_EQ(replies[2].headers.at("content-encoding"), "gzip");
  EXPECT_EQ(replies[2].headers.at("content-length"), std::to_string(replies[2].body.size()));
  EXPECT_TRUE(gunzip(replies[2].body) == reference.body);

  EXPECT_TRUE(replies[3].body.starts_with(
      R"({"total":2000,"pending":1500,"inProgress":500,"done":0,"failed":0,"nodes":{"node-1/7":500},)"))
      << replies[3].body;
}

// A row that fails after a few hundred kilobytes of the reply were written still gets the whole
// error reply, with its length, and the connection goes on.
TEST_F(ApiTest, RowFailingLateInALargeReadGivesAWholeErrorReply) {
  struct Case {
    std::string doc;
    std::string body;
  };
  const std::vector<Case> cases = {
      {R"({"_id":2001,"srNo":2001,"doneAt":{"$date":{"$numberLong":"253402300800000"}}})",
       "row srNo=2001: doneAt lies outside the years 0 to 9999 and has no RFC 3339 form\n"},
      {R"({"_id":2001,"srNo":2001,"attempts":"many"})",
       "error decoding key attempts: cannot decode string into a 64-bit integer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    mongo->drop("faculty");
    auto docs = manyRows(2000);
    docs.push_back(c.doc);
    mongo->insertJson("faculty", docs);
    if (!monitor) startMonitor();
    const auto ex = rawExchange(
        monitor->port(),
        "GET /api/rows HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n"
        "GET /api/switch?coll=faculty HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(60));
    std::string rest;
    const auto replies = splitReplies(ex.received, {false, false}, rest);
    ASSERT_EQ(replies.size(), 2u) << ex.received.substr(0, 300);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(replies[0].statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(replies[0].body, c.body);
    EXPECT_EQ(replies[0].headers.at("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(replies[0].headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(replies[0].headers.count("content-encoding"), 0u);
    EXPECT_EQ(replies[1].statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(replies[1].body, "faculty\n");
  }
}

}  // namespace
