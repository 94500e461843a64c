// The monitor keeps serving through a database outage and recovers without a restart.

#include <gtest/gtest.h>

#include <future>

#include "fixtures.hpp"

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

}  // namespace
