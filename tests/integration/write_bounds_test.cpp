// The maintenance writes are bounded by the request deadline: what they send, and how they answer
// when the server holds its reply (the test database behind a proxy that stops passing replies on).

#include <gtest/gtest.h>

#include <future>

#include "fixtures.hpp"
#include "stalling_proxy.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class WriteBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new TestDatabase(); }
  static void TearDownTestSuite() { delete db; }
  void SetUp() override {
    mongo = std::make_unique<Mongo>(db->uri());
    mongo->drop("faculty");
    mongo->insertJson(
        "faculty",
        {R"({"_id": 1, "status": "failed"})", R"({"_id": 2, "status": "failed"})",
         R"({"_id": 3, "status": "in_progress", "claimedAt": {"$date": "2000-01-01T00:00:00Z"}})"});
  }
  static TestDatabase* db;
  std::unique_ptr<Mongo> mongo;
};
TestDatabase* WriteBounds::db = nullptr;

int64_t int64Of(const bson_t* doc, const char* dottedKey, bool& found) {
  bson_iter_t it, child;
  found = bson_iter_init(&it, doc) && bson_iter_find_descendant(&it, dottedKey, &child) &&
          BSON_ITER_HOLDS_NUMBER(&child);
  return found ? bson_iter_as_int64(&child) : 0;
}

// Each update command carries the time left as maxTimeMS (at the command level, where servers
// take it), and a write concern that waits for replication carries it as wtimeout too.
TEST_F(WriteBounds, UpdatesCarryTheTimeLeft) {
  struct Case {
    std::string name;
    std::string options;  // of the connection string
    std::string w;        // the write concern's w as canonical extended JSON; "" for none sent
    int64_t wtimeoutAtMost;
  };
  const std::vector<Case> cases = {
      {"majority", "?w=majority", R"("majority")", 15000},
      {"a number of members", "?w=2", R"({ "$numberInt" : "2" })", 15000},
      {"w=1", "?w=1", R"({ "$numberInt" : "1" })", 15000},
      {"its own shorter wtimeoutMS", "?w=majority&wtimeoutMS=2000", R"("majority")", 2000},
      {"its own longer wtimeoutMS", "?w=majority&wtimeoutMS=60000", R"("majority")", 15000},
      {"no write concern", "", "", 0},
  };
  const std::vector<std::string> posts = {"/api/retry?srNo=1", "/api/retry?srNo=all-failed",
                                          "/api/reclaim"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingProxy proxy(db->port());
    MonitorProcess m("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/" + c.options, {});
    ASSERT_TRUE(m.waitReady()) << m.log();
    for (const auto& target : posts) {
      auto reply = httpRequest(m.port(), "POST", target);
      EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    }
    auto updates = proxy.commands("update");
    ASSERT_EQ(updates.size(), posts.size());
    for (size_t i = 0; i < updates.size(); ++i) {
      SCOPED_TRACE(posts[i]);
      const bson_t* cmd = updates[i].get();
      bool found = false;
      const int64_t maxTime = int64Of(cmd, "maxTimeMS", found);
      EXPECT_TRUE(found);
      EXPECT_GT(maxTime, 0);
      EXPECT_LE(maxTime, 15000);
      bool multi = false;
      bson_iter_t it, child;
      if (bson_iter_init(&it, cmd) && bson_iter_find_descendant(&it, "updates.0.multi", &child)) {
        multi = bson_iter_as_bool(&child);
      }
      EXPECT_EQ(multi, posts[i] != "/api/retry?srNo=1");
      // maxTimeMS belongs to the command: servers refuse it in the statement.
      EXPECT_FALSE(bson_iter_init(&it, cmd) &&
                   bson_iter_find_descendant(&it, "updates.0.maxTimeMS", &child));

      std::string w;
      if (bson_iter_init(&it, cmd) && bson_iter_find_descendant(&it, "writeConcern.w", &child)) {
        bson_t one = BSON_INITIALIZER;
        bson_append_iter(&one, "w", 1, &child);
        char* json = bson_as_canonical_extended_json(&one, nullptr);
        w = json;
        bson_free(json);
        bson_destroy(&one);
        // { "w" : X } -> X
        w = w.substr(w.find(':') + 2, w.size() - w.find(':') - 4);
      }
      EXPECT_EQ(w, c.w);
      const int64_t wtimeout = int64Of(cmd, "writeConcern.wtimeout", found);
      EXPECT_EQ(found, !c.w.empty());
      if (found) {
        EXPECT_GT(wtimeout, 0);
        EXPECT_LE(wtimeout, c.wtimeoutAtMost);
        EXPECT_LE(wtimeout, maxTime + 5);
      }
    }
    EXPECT_EQ(mongo->field("faculty", 1, "status"), R"("pending")");
    EXPECT_EQ(mongo->field("faculty", 3, "status"), R"("pending")");
    SetUp();
  }
}

// A server that takes the update and then holds its reply: the request still answers, with an
// error, about when its deadline passes (15 s), once and not after a second attempt; the monitor
// serves on once the server answers again.
TEST_F(WriteBounds, AHeldReplyAnswersAtTheDeadline) {
  StallingProxy proxy(db->port());
  MonitorProcess m(
      "mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/?w=majority&retryWrites=true", {});
  ASSERT_TRUE(m.waitReady()) << m.log();
  const std::vector<std::string> posts = {"/api/retry?srNo=1", "/api/retry?srNo=all-failed",
                                          "/api/reclaim"};
  proxy.holdReplies();
  std::vector<std::future<std::pair<HttpReply, std::chrono::steady_clock::duration>>> replies;
  for (const auto& target : posts) {
    replies.push_back(std::async(std::launch::async, [&m, target] {
      auto t0 = std::chrono::steady_clock::now();
      auto r = httpRequest(m.port(), "POST", target, {}, 60s);
      return std::make_pair(r, std::chrono::steady_clock::now() - t0);
    }));
  }
  for (size_t i = 0; i < posts.size(); ++i) {
    SCOPED_TRACE(posts[i]);
    auto [reply, took] = replies[i].get();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_LE(took, 18s);
  }
  // Not retried: at most one update per request reached the server (a request whose new
  // connection's handshake was held sent none). The request that took the pool's open connection
  // sent its first command: an update for a retry, the read of the claims for a reclaim.
  EXPECT_GE(proxy.commands("update").size() + proxy.commands("find").size(), 1u);
  EXPECT_LE(proxy.commands("update").size(), posts.size());
  proxy.releaseReplies();
  HttpReply after;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    after = httpRequest(m.port(), "POST", "/api/retry?srNo=2", {}, 30s);
    if (after.status == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(m.process().running());
}

}  // namespace
