// /api/stats-all: counts by the database, both collections, never an error.

#include "api_fixture.hpp"

using namespace testing_support;

namespace {

std::string counts(int done, int failed, int inProgress, int pending, int total) {
  return "{\"done\":" + std::to_string(done) + ",\"failed\":" + std::to_string(failed) +
         ",\"in_progress\":" + std::to_string(inProgress) +
         ",\"pending\":" + std::to_string(pending) + ",\"total\":" + std::to_string(total) + "}";
}

std::vector<std::string> rowsWithStatus(int from, int n, const std::string& status) {
  std::vector<std::string> docs;
  for (int i = from; i < from + n; ++i) {
    docs.push_back("{\"_id\":" + std::to_string(i) + ",\"srNo\":" + std::to_string(i) +
                   ",\"status\":\"" + status + "\"}");
  }
  return docs;
}

TEST_F(ApiTest, StatsAllBothEmpty) {
  auto& m = startMonitor();
  auto reply = m.get("/api/stats-all");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, "{\"active\":\"faculty\",\"faculty\":" + counts(0, 0, 0, 0, 0) +
                            ",\"student\":" + counts(0, 0, 0, 0, 0) + "}\n");
}

TEST_F(ApiTest, StatsAllCountsEveryGroupInTotal) {
  mongo->insertJson(
      "student", {
                     R"({"_id":1,"status":"done"})",
                     R"({"_id":2,"status":"done"})",
                     R"({"_id":3,"status":"paused"})",
                     R"({"_id":4})",
                     R"({"_id":5,"status":7})",  // a non-text status groups with the missing ones
                     R"({"_id":6,"status":"Failed"})",
                 });
  auto& m = startMonitor({"-coll", "student"});
  auto reply = m.get("/api/stats-all");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"active\":\"student\",\"faculty\":" + counts(0, 0, 0, 0, 0) +
                            ",\"student\":" + counts(2, 0, 0, 0, 6) + "}\n");
}

TEST_F(ApiTest, StatsAllTheTwoHundredRowExample) {
  std::vector<std::string> docs;
  for (auto part : {rowsWithStatus(1, 120, "done"), rowsWithStatus(121, 3, "failed"),
                    rowsWithStatus(124, 4, "in_progress"), rowsWithStatus(128, 73, "pending")}) {
    docs.insert(docs.end(), part.begin(), part.end());
  }
  mongo->insertJson("faculty", docs);
  auto& m = startMonitor();
  auto reply = m.get("/api/stats-all");
  EXPECT_EQ(reply.body, "{\"active\":\"faculty\",\"faculty\":" + counts(120, 3, 4, 73, 200) +
                            ",\"student\":" + counts(0, 0, 0, 0, 0) + "}\n");
  // The active name follows a switch, and an unknown start-up name is reported as it is.
  ASSERT_EQ(m.get("/api/switch?coll=student").status, 200);
  EXPECT_TRUE(m.get("/api/stats-all").body.starts_with("{\"active\":\"student\","));
  MonitorProcess other(db().uri(), {"-coll", "other"});
  ASSERT_TRUE(other.waitReady());
  EXPECT_TRUE(
      other.get("/api/stats-all")
          .body.starts_with("{\"active\":\"other\",\"faculty\":" + counts(120, 3, 4, 73, 200)));
}

}  // namespace
