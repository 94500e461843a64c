// The monitor keeps serving through a database outage and recovers without a restart.

#include <gtest/gtest.h>

#include <future>

#include "fixtures.hpp"
#include "stalling_proxy.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

TEST(DatabaseFault, OutageAnswersInTimeAndRecovers) {
  TestDatabase db;
  {
    Mongo mongo(db.uri());
    mongo.insertJson("faculty", {R"({"_id":1,"srNo":1,"status":"failed"})",
                                 R"({"_id":2,"srNo":2,"status":"done"})"});
  }
  MonitorProcess m(db.uri(), {});
  ASSERT_TRUE(m.waitReady()) << m.log();
  ASSERT_EQ(m.get("/api/stats").status, 200);

  db.stop();
  // All at once, as a dashboard would ask; each must answer within about 15 s.
  struct Ask {
    std::string method, target;
    int status;
    std::string bodyStart;
  };
  const std::vector<Ask> asks = {
      {"GET", "/api/rows", 500, ""},
      {"GET", "/api/stats", 500, ""},
      {"POST", "/api/retry?srNo=1", 500, ""},
      {"POST", "/api/retry?srNo=all-failed", 500, ""},
      {"POST", "/api/reclaim", 500, ""},
      // Collections that cannot be counted say why, in place of zeros.
      {"GET", "/api/stats-all", 200, R"({"active":"faculty","faculty":{"error":")"},
      {"GET", "/", 200, "<!DOCTYPE html>"},
  };
  std::vector<std::future<std::pair<HttpReply, std::chrono::steady_clock::duration>>> replies;
  for (const auto& a : asks) {
    replies.push_back(std::async(std::launch::async, [&m, a] {
      auto t0 = std::chrono::steady_clock::now();
      auto r = httpRequest(m.port(), a.method, a.target, {}, 40s);
      return std::make_pair(r, std::chrono::steady_clock::now() - t0);
    }));
  }
  for (size_t i = 0; i < asks.size(); ++i) {
    SCOPED_TRACE(asks[i].target);
    auto [reply, took] = replies[i].get();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, asks[i].status);
    EXPECT_LE(took, 17s);
    EXPECT_TRUE(reply.body.starts_with(asks[i].bodyStart)) << reply.body;
    if (asks[i].target == "/api/stats-all") {
      EXPECT_NE(reply.body.find(R"(},"student":{"error":")"), std::string::npos) << reply.body;
      EXPECT_EQ(reply.body.find("\"total\""), std::string::npos) << reply.body;
    }
    if (reply.status == 500) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
      EXPECT_GT(reply.body.size(), 1u);
      EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << reply.body;
    }
  }
  EXPECT_TRUE(m.process().running());

  db.start();
  // Once the database is back, every endpoint answers correctly again.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  HttpReply stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = m.get("/api/stats");
    if (stats.status == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_TRUE(
      stats.body.starts_with(R"({"total":2,"pending":0,"inProgress":0,"done":1,"failed":1,)"))
      << stats.body;
  EXPECT_EQ(m.post("/api/retry?srNo=1").body, "reset srNo=1 matched=1 modified=1\n");
  EXPECT_TRUE(
      m.get("/api/stats-all")
          .body.find(R"("faculty":{"done":1,"failed":0,"in_progress":0,"pending":1,"total":2})") !=
      std::string::npos);
  EXPECT_EQ(m.get("/api/rows").status, 200);
}

// A database that takes connections and commands but never answers (the test database behind a
// proxy that holds its replies): /healthz still answers 503 within its 2 s, and a scrape within
// the time-out Prometheus sends, reporting the collections as not scraped rather than failing.
// The driver's own socket time-out (15 s) would hold both far longer.
TEST(DatabaseFault, PausedDatabaseAnswersWithinTheCallersDeadline) {
  TestDatabase db;
  StallingProxy proxy(db.port());
  MonitorProcess m("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/", {});
  ASSERT_TRUE(m.waitReady()) << m.log();
  ASSERT_EQ(m.get("/healthz").status, 200);
  proxy.holdReplies();

  struct Ask {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string bodyHas;
    std::chrono::milliseconds within;  // the caller's deadline plus a margin for the reply
  };
  const std::vector<Ask> asks = {
      {"/healthz", {}, 503, "", 3500ms},
      {"/metrics",
       {{"X-Prometheus-Scrape-Timeout-Seconds", "4"}},
       200,
       "vorn_queue_scrape_success{collection=\"faculty\"} 0",
       5500ms},
      {"/metrics",
       {{"X-Prometheus-Scrape-Timeout-Seconds", "1.5"}},
       200,
       "vorn_queue_scrape_success{collection=\"student\"} 0",
       3000ms},
  };
  // Twice: the first time on connections the driver already has, the second on connections it
  // opens afresh after the first ones timed out.
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : asks) {
      SCOPED_TRACE(a.target + " " + std::to_string(a.within.count()) + " round " +
                   std::to_string(round));
      const auto t0 = std::chrono::steady_clock::now();
      auto reply = httpRequest(m.port(), "GET", a.target, a.headers, 30s);
      const auto took = std::chrono::steady_clock::now() - t0;
      ASSERT_TRUE(reply.ok);
      EXPECT_EQ(reply.status, a.status) << reply.body;
      EXPECT_NE(reply.body.find(a.bodyHas), std::string::npos) << reply.body;
      EXPECT_LE(took, a.within);
    }
  }
  proxy.releaseReplies();
  // Once the database answers again, so does /healthz, without a restart.
  HttpReply health;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    health = m.get("/healthz");
    if (health.status == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_TRUE(m.process().running());
}

}  // namespace
