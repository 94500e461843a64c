// One read of the rows serves every request waiting for it, never one older than the request; and
// /api/rows?since=TOKEN answers the rows changed since an earlier read.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "api_fixture.hpp"
#include "exposition.hpp"
#include "stalling_proxy.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string rowJson(int id, const std::string& status) {
  return R"({"_id":)" + std::to_string(id) + R"(,"srNo":)" + std::to_string(id) +
         R"(,"firstName":"F)" + std::to_string(id) + R"(","status":")" + status + "\"}";
}

std::vector<std::string> rowsJson(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(rowJson(i, "pending"));
  return out;
}

double metric(MonitorProcess& m, const std::string& name) {
  return parseExposition(m.get("/metrics").body).value(name).value_or(-1);
}

// The JSON objects of a /api/rows array, in order (the rows hold no braces inside texts here).
std::vector<std::string> objectsOf(const std::string& array) {
  std::vector<std::string> out;
  for (size_t at = array.find('{'); at != std::string::npos; at = array.find('{', at)) {
    const size_t end = array.find('}', at);
    out.push_back(array.substr(at, end + 1 - at));
    at = end;
  }
  return out;
}

struct Delta {
  std::string token, rest;  // rest: what follows the count, e.g. "changes":[...]} or "rows":...}
  long count = -1;
};

// Reads {"token":"T","count":N,<rest> by hand: a regular expression over a whole list of rows
// recurses once per byte in the standard library's matcher.
Delta parseDelta(const std::string& body) {
  Delta d;
  const std::string open = "{\"token\":\"", count = "\",\"count\":";
  if (!body.starts_with(open)) return d;
  const size_t quote = body.find('"', open.size());
  if (quote == std::string::npos || quote == open.size()) return d;
  const std::string token = body.substr(open.size(), quote - open.size());
  if (!std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; })) return d;
  if (body.compare(quote, count.size(), count) != 0) return d;
  const size_t digits = quote + count.size(), comma = body.find(',', digits);
  if (comma == std::string::npos || comma == digits) return d;
  d.token = token;
  d.count = std::stol(body.substr(digits, comma - digits));
  d.rest = body.substr(comma + 1);
  return d;
}

TEST_F(ApiTest, ConcurrentRequestsShareReads) {
  mongo->insertJson("faculty", rowsJson(200));
  auto& m = startMonitor();
  const double reads = metric(m, "monitor_rows_reads_total");
  const double served = metric(m, "monitor_rows_read_requests_total");
  ASSERT_EQ(reads, 0);
  // Eight polls at once, each asking for its counts and its rows, as eight windows in step.
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 8; ++i) {
    for (const char* target : {"/api/stats", "/api/rows"}) {
      replies.push_back(std::async(std::launch::async,
                                   [&m, target] { return httpRequest(m.port(), "GET", target); }));
    }
  }
  std::string rows;
  for (auto& f : replies) {
    auto r = f.get();
    ASSERT_EQ(r.status, 200);
    if (r.body.starts_with("[")) {
      if (rows.empty()) rows = r.body;
      EXPECT_EQ(r.body, rows);
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"total":200,"pending":200,)")) << r.body;
    }
  }
  EXPECT_EQ(objectsOf(rows).size(), 200u);
  EXPECT_EQ(metric(m, "monitor_rows_read_requests_total") - served, 16);
  const double readsNow = metric(m, "monitor_rows_reads_total") - reads;
  EXPECT_GE(readsNow, 1);
  EXPECT_LT(readsNow, 16) << "no request shared a read";
}

// A request that arrives while a read is under way is not answered from it: it sees what was
// written before it was sent.
TEST_F(ApiTest, ARequestAfterAReadBeganGetsALaterRead) {
  mongo->insertMany("faculty", 30000, [](int64_t i, bson_t* doc) {
    BSON_APPEND_INT64(doc, "_id", i + 1);
    BSON_APPEND_INT64(doc, "srNo", i + 1);
    BSON_APPEND_UTF8(doc, "status", "pending");
    BSON_APPEND_UTF8(doc, "firstName", "A name long enough to make the read take a while");
  });
  // Through a proxy that shows the commands the monitor sends: a read has begun once its find has.
  StallingProxy proxy(db().port());
  MonitorProcess m("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/", {});
  ASSERT_TRUE(m.waitReady()) << m.log();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const size_t finds = proxy.commands("find").size();
    auto first = std::async(std::launch::async, [&m] { return m.get("/api/stats"); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (proxy.commands("find").size() == finds && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(proxy.commands("find").size(), finds) << "the first read never began";
    mongo->insertJson("faculty", {rowJson(40000 + round, "failed")});
    auto second = m.get("/api/stats");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_TRUE(second.body.starts_with("{\"total\":" + std::to_string(30001 + round) + ","))
        << second.body.substr(0, 80);
    EXPECT_EQ(first.get().status, 200);
  }
}

TEST_F(ApiTest, RowDeltas) {
  mongo->insertJson("faculty", rowsJson(10));
  mongo->insertJson("student", rowsJson(3));
  auto& m = startMonitor();
  const std::string all = m.get("/api/rows").body;

  // No token: the whole list, as /api/rows gives it.
  auto d = parseDelta(m.get("/api/rows?since=").body);
  ASSERT_FALSE(d.token.empty());
  EXPECT_EQ(d.count, 10);
  EXPECT_EQ(d.rest, "\"rows\":" + all + "}\n");

  // Nothing changed: no rows.
  auto same = parseDelta(m.get("/api/rows?since=" + d.token).body);
  EXPECT_EQ(same.count, 10);
  EXPECT_EQ(same.rest, "\"changes\":[]}\n");
  EXPECT_NE(same.token, d.token);

  // Two rows changed: those two, by place, as /api/rows now shows them.
  ASSERT_EQ(m.post("/api/retry?srNo=3").status, 200);
  ASSERT_EQ(m.post("/api/retry?srNo=8").status, 200);
  const auto now = objectsOf(m.get("/api/rows").body);
  auto changed = parseDelta(m.get("/api/rows?since=" + same.token).body);
  EXPECT_EQ(changed.rest, "\"changes\":[[2," + now[2] + "],[7," + now[7] + "]]}\n");
  // An older token still kept answers with what changed since its own read.
  auto older = parseDelta(m.get("/api/rows?since=" + d.token).body);
  EXPECT_EQ(older.rest, changed.rest);

  // The whole list again: another count, an unknown token, more than half the rows changed.
  mongo->insertJson("faculty", {rowJson(11, "pending")});
  const std::string eleven = m.get("/api/rows").body;
  const auto grown = parseDelta(m.get("/api/rows?since=" + changed.token).body);
  EXPECT_EQ(grown.count, 11);
  EXPECT_EQ(grown.rest, "\"rows\":" + eleven + "}\n");
  for (const std::string token : {"999999999", "abc", "-1", "1x"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(parseDelta(m.get("/api/rows?since=" + token).body).rest,
              "\"rows\":" + eleven + "}\n");
  }
  const std::string before = parseDelta(m.get("/api/rows?since=").body).token;
  for (int id = 1; id <= 6; ++id)
    ASSERT_EQ(m.post("/api/retry?srNo=" + std::to_string(id)).status, 200);
  const auto most = parseDelta(m.get("/api/rows?since=" + before).body);
  EXPECT_TRUE(most.rest.starts_with("\"rows\":[")) << most.rest.substr(0, 40);

  // Two collections: a token of one is unknown to the other, and each keeps its own.
  const std::string faculty = most.token;
  ASSERT_EQ(m.post("/api/switch?coll=student").status, 200);
  const auto student = parseDelta(m.get("/api/rows?since=" + faculty).body);
  EXPECT_EQ(student.count, 3);
  EXPECT_EQ(student.rest, "\"rows\":" + m.get("/api/rows").body + "}\n");
  EXPECT_EQ(parseDelta(m.get("/api/rows?since=" + student.token).body).rest, "\"changes\":[]}\n");
  ASSERT_EQ(m.post("/api/switch?coll=faculty").status, 200);
  EXPECT_EQ(parseDelta(m.get("/api/rows?since=" + faculty).body).rest, "\"changes\":[]}\n");

  // Without `since`, /api/rows is as it always was.
  EXPECT_EQ(m.get("/api/rows").body.front(), '[');
}

// What is kept for deltas is let go once no client asks.
TEST_F(ApiTest, RowDeltaMemoryIsReleasedWhenNoClientAsks) {
  mongo->insertJson("faculty", rowsJson(100));
  MonitorProcess m(db().uri(), {}, true, {{"MONITOR_DELTA_IDLE_MS", "300"}});
  ASSERT_TRUE(m.waitReady()) << m.log();
  EXPECT_EQ(metric(m, "monitor_row_delta_bytes"), 0);
  const auto d = parseDelta(m.get("/api/rows?since=").body);
  ASSERT_EQ(d.count, 100);
  EXPECT_EQ(metric(m, "monitor_row_delta_bytes"), 100 * 8);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  double held = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    held = metric(m, "monitor_row_delta_bytes");
    if (held == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(held, 0);
  // The token of the client that never came back is unknown now: the whole list.
  EXPECT_TRUE(parseDelta(m.get("/api/rows?since=" + d.token).body).rest.starts_with("\"rows\":["));
}

}  // namespace
