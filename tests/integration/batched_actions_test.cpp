// Actions held to what the client saw, and actions on many rows: guarded retries, batches that
// finish past one request's deadline, progress by token, and an honest account when the database
// stops half-way.

#include <future>
#include <regex>
#include <thread>

#include "api_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const int64_t kMinute = 60'000;

// The rows of `coll` whose status is `status`.
int64_t countStatus(Mongo& mongo, const std::string& coll, const std::string& status) {
  mongoc_collection_t* c = mongoc_client_get_collection(mongo.client(), "vorn", coll.c_str());
  bson_t* filter = BCON_NEW("status", BCON_UTF8(status.c_str()));
  bson_error_t error;
  const int64_t n = mongoc_collection_count_documents(c, filter, nullptr, nullptr, nullptr, &error);
  bson_destroy(filter);
  mongoc_collection_destroy(c);
  EXPECT_GE(n, 0) << error.message;
  return n;
}

// Rows numbered from `first`, `count` of them, in `status`, claimed by node-1 at `claimedAtMs`.
void seedClaimed(Mongo& mongo, int64_t first, int64_t count, const std::string& status,
                 int64_t claimedAtMs) {
  mongo.insertMany("faculty", count, [&](int64_t i, bson_t* doc) {
    BSON_APPEND_INT32(doc, "_id", static_cast<int32_t>(first + i));
    BSON_APPEND_INT32(doc, "srNo", static_cast<int32_t>(first + i));
    BSON_APPEND_UTF8(doc, "status", status.c_str());
    BSON_APPEND_UTF8(doc, "claimedBy", "node-1/11");
    BSON_APPEND_DATE_TIME(doc, "claimedAt", claimedAtMs);
    BSON_APPEND_INT32(doc, "attempts", 1);
    BSON_APPEND_UTF8(doc, "error", status == "failed" ? "portal answered 503" : "");
  });
}

// The action log lines of a monitor's log.
std::vector<std::string> actionLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" action ") != std::string::npos) out.push_back(line);
  }
  return out;
}

class BatchedActions : public ApiTest {};

TEST_F(BatchedActions, GuardedRetryChangesARowOnlyWhileItIsStillFailed) {
  const int64_t now = nowMillis();
  mongo->insertJson(
      "faculty",
      {R"({"_id":1,"srNo":1,"status":"failed","claimedBy":"","error":"portal answered 503"})",
       R"({"_id":2,"srNo":2,"status":"in_progress","claimedBy":"node-3/1234","claimedAt":)" +
           dateJson(now) + "}",
       R"({"_id":3,"srNo":3,"status":"done","claimedBy":"node-2/7"})",
       R"({"_id":4,"srNo":4,"status":"pending","claimedBy":""})",
       R"({"_id":5,"srNo":5,"status":7})"});
  auto& m = startMonitor();
  struct Case {
    std::string target;
    int status;
    std::string body;
    int id;
    std::string statusAfter;  // the row's stored status afterwards
  };
  const std::vector<Case> cases = {
      {"/api/retry?srNo=1&seen=failed", 200, "reset srNo=1 changed=1 left=0\n", 1, "\"pending\""},
      {"/api/retry?srNo=2&seen=failed", 200,
       "reset srNo=2 changed=0 left=1: it is in_progress now, claimed by node-3/1234\n", 2,
       "\"in_progress\""},
      {"/api/retry?srNo=3&seen=failed", 200,
       "reset srNo=3 changed=0 left=1: it is done now, claimed by node-2/7\n", 3, "\"done\""},
      {"/api/retry?srNo=4&seen=failed", 200, "reset srNo=4 changed=0 left=1: it is pending now\n",
       4, "\"pending\""},
      {"/api/retry?srNo=5&seen=failed", 200,
       "reset srNo=5 changed=0 left=1: it is of no status now\n", 5, "{ \"$numberInt\" : \"7\" }"},
      {"/api/retry?srNo=9&seen=failed", 200, "reset srNo=9 changed=0 left=0: no such row\n", 9,
       "<missing>"},
      // A guard that names no status, or an operator, is refused before anything is written.
      {"/api/retry?srNo=2&seen=failedx", 400,
       "bad seen: use one of pending, in_progress, done, failed\n", 2, "\"in_progress\""},
      {"/api/retry?srNo=2&seen=%7B%22%24ne%22%3A1%7D", 400,
       "bad seen: use one of pending, in_progress, done, failed\n", 2, "\"in_progress\""},
      {"/api/retry?srNo=all-failed&seen=%24ne", 400,
       "bad seen: use one of pending, in_progress, done, failed\n", 2, "\"in_progress\""},
      // The guard may be the status the client saw: a done row requeued only while done.
      {"/api/retry?srNo=3&seen=done", 200, "reset srNo=3 changed=1 left=0\n", 3, "\"pending\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = m.post(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(mongo->field("faculty", c.id, "status"), c.statusAfter);
  }
  // The row a node holds keeps its claim.
  EXPECT_EQ(mongo->field("faculty", 2, "claimedBy"), "\"node-3/1234\"");
  const auto lines = actionLines(m.log());
  ASSERT_EQ(lines.size(), cases.size()) << m.log();
  EXPECT_NE(lines[1].find(R"("srNo=2 seen=failed": "changed=0 left=1: it is in_progress now, )"
                          R"(claimed by node-3/1234")"),
            std::string::npos)
      << lines[1];
}

TEST_F(BatchedActions, GuardedRetryAllCountsWhatItChanged) {
  const int64_t now = nowMillis();
  seedClaimed(*mongo, 1, 5, "failed", now);
  seedClaimed(*mongo, 6, 2, "in_progress", now);
  auto& m = startMonitor();
  auto reply = m.post("/api/retry?srNo=all-failed&seen=failed");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "reset 5 of 5 failed rows to pending; 0 left as they changed meanwhile\n");
  EXPECT_EQ(countStatus(*mongo, "faculty", "pending"), 5);
  EXPECT_EQ(countStatus(*mongo, "faculty", "in_progress"), 2);
  // Without anything new, the one line it always was.
  seedClaimed(*mongo, 100, 3, "failed", now);
  EXPECT_EQ(m.post("/api/retry?srNo=all-failed").body, "reset 3 failed rows to pending\n");
}

// 2,000 rows take longer than one request's 15 s on the local test database: the batches each
// have their own deadline, and the action ends done with the whole count.
TEST_F(BatchedActions, LargeReclaimAndRetryEndDone) {
  const int64_t now = nowMillis();
  seedClaimed(*mongo, 1, 2000, "in_progress", now - 60 * kMinute);
  seedClaimed(*mongo, 5001, 5, "in_progress", now - 5 * kMinute);  // fresh claims stay
  auto& m = startMonitor();

  auto reclaim = httpRequest(m.port(), "POST", "/api/reclaim", {}, 300s);
  EXPECT_EQ(reclaim.status, 200);
  EXPECT_EQ(reclaim.body, "reclaimed 2000 stale rows (>15m)\n");
  EXPECT_EQ(countStatus(*mongo, "faculty", "pending"), 2000);
  EXPECT_EQ(countStatus(*mongo, "faculty", "in_progress"), 5);

  mongo->drop("faculty");
  seedClaimed(*mongo, 1, 2000, "failed", now);
  seedClaimed(*mongo, 5001, 5, "done", now);
  auto retry =
      httpRequest(m.port(), "POST", "/api/retry?srNo=all-failed&seen=failed&op=big-1", {}, 300s);
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body,
            "reset 2000 of 2000 failed rows to pending; 0 left as they changed meanwhile\n");
  EXPECT_EQ(countStatus(*mongo, "faculty", "pending"), 2000);
  EXPECT_EQ(countStatus(*mongo, "faculty", "done"), 5);
  EXPECT_EQ(m.get("/api/progress?op=big-1").body, R"({"done":2000,"total":2000,"running":false})");

  // A set of 2,000 rows as a page names them: all but the 5 done ones still failed.
  mongo->drop("faculty");
  seedClaimed(*mongo, 1, 2000, "failed", now);
  seedClaimed(*mongo, 5001, 5, "done", now);
  std::string set;
  for (int i = 1; i <= 2000; ++i) set += std::to_string(i) + ",";
  set += "5001,5002,5003,5004,5005";
  auto setRetry = httpPost(m.port(), "/api/retry-set?set=view&op=big-2", set, {}, 300s);
  EXPECT_EQ(setRetry.status, 200);
  EXPECT_EQ(setRetry.body,
            "reset 2000 of 2005 failed rows to pending; 5 left as they changed meanwhile\n");
  EXPECT_EQ(countStatus(*mongo, "faculty", "pending"), 2000);
  EXPECT_EQ(countStatus(*mongo, "faculty", "done"), 5);

  const auto lines = actionLines(m.log());
  ASSERT_EQ(lines.size(), 3u) << m.log();
  EXPECT_NE(lines[2].find(R"("set=view rows=2005": "changed=2000 of 2005 left=5")"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[0].find(R"("minutes=15": "matched=2000 modified=2000")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("srNo=all-failed": "changed=2000 of 2000 left=0")"), std::string::npos)
      << lines[1];
}

TEST_F(BatchedActions, ProgressTokensAreBounded) {
  auto& m = startMonitor();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/progress", 400, "op must be 1 to 40 letters, digits, - or _\n"},
      {"/api/progress?op=a%20b", 400, "op must be 1 to 40 letters, digits, - or _\n"},
      {"/api/progress?op=" + std::string(41, 'a'), 400,
       "op must be 1 to 40 letters, digits, - or _\n"},
      {"/api/progress?op=never-used", 404, "no action with that op\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = m.get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// The database stops answering after some batches: the reply and the log say how many rows were
// requeued, and the database holds at least those (and at most one batch more).
TEST(BatchedActionFault, DatabaseStoppingMidActionGivesTheCountSoFar) {
  TestDatabase db;
  {
    Mongo mongo(db.uri());
    seedClaimed(mongo, 1, 2000, "failed", nowMillis());
  }
  MonitorProcess m(db.uri(), {});
  ASSERT_TRUE(m.waitReady()) << m.log();
  auto pending = std::async(std::launch::async, [&] {
    return httpRequest(m.port(), "POST", "/api/retry?srNo=all-failed&seen=failed&op=stop-1", {},
                       300s);
  });
  // Waits for the first batches, then stops the database under the action.
  const auto until = std::chrono::steady_clock::now() + 120s;
  int64_t doneBeforeStop = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto p = m.get("/api/progress?op=stop-1");
    std::smatch match;
    if (p.status == 200 && std::regex_search(p.body, match, std::regex(R"("done":(\d+))")) &&
        std::stoll(match[1]) >= 400) {
      doneBeforeStop = std::stoll(match[1]);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(doneBeforeStop, 400) << "the action never got two batches done";
  db.stop();
  auto reply = pending.get();
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 500);
  std::smatch match;
  const std::regex shape(
      R"(^reset ([0-9,]+) of 2,000 failed rows to pending; then the database stopped answering: )"
      R"(.+; ([0-9,]+) not done \(a batch of up to 200 sent last may have been applied\)\n$)");
  ASSERT_TRUE(std::regex_match(reply.body, match, shape)) << reply.body;
  auto number = [](std::string s) {
    std::erase(s, ',');
    return std::stoll(s);
  };
  const int64_t reported = number(match[1]);
  EXPECT_GE(reported, doneBeforeStop);
  EXPECT_LT(reported, 2000);
  EXPECT_EQ(reported % 200, 0) << "only whole batches that answered are counted";
  EXPECT_EQ(number(match[2]), 2000 - reported);

  const auto lines = actionLines(m.log());
  ASSERT_EQ(lines.size(), 1u) << m.log();
  EXPECT_NE(lines[0].find("\"error 500: reset " + std::string(match[1]) + " of 2,000 failed rows"),
            std::string::npos)
      << lines[0];

  // The Java server keeps no data: its stop reads the rows out before it ends, while the action
  // may still write, so only a server that keeps its files shows what was applied.
  if (testDbKind() != TestDbKind::FerretDb) return;
  db.start();
  Mongo after(db.uri());
  const int64_t requeued = countStatus(after, "faculty", "pending");
  EXPECT_GE(requeued, reported);
  EXPECT_LE(requeued, reported + 200);
  EXPECT_EQ(requeued + countStatus(after, "faculty", "failed"), 2000);
}

}  // namespace

namespace {

TEST_F(BatchedActions, SetRetryRequeuesOnlyTheStillFailedRowsOfTheSet) {
  const int64_t now = nowMillis();
  seedClaimed(*mongo, 1, 6, "failed", now);
  seedClaimed(*mongo, 11, 1, "in_progress", now);
  seedClaimed(*mongo, 12, 1, "done", now);
  auto& m = startMonitor();
  // Rows 2 and 5 are outside the set; 11 and 12 were claimed or finished since; 99 is gone; a
  // repeated number counts once.
  auto reply = httpPost(m.port(), "/api/retry-set?set=group&coll=faculty", "1,3,4\n6 11,12,99,3,");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "reset 4 of 7 failed rows to pending; 3 left as they changed meanwhile\n");
  for (const auto& [id, status] : std::vector<std::pair<int, std::string>>{{1, "pending"},
                                                                           {2, "failed"},
                                                                           {3, "pending"},
                                                                           {4, "pending"},
                                                                           {5, "failed"},
                                                                           {6, "pending"},
                                                                           {11, "in_progress"},
                                                                           {12, "done"}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mongo->field("faculty", id, "status"), "\"" + status + "\"");
  }
  EXPECT_EQ(mongo->field("faculty", 11, "claimedBy"), "\"node-1/11\"");
  const auto lines = actionLines(m.log());
  ASSERT_EQ(lines.size(), 1u) << m.log();
  EXPECT_NE(lines[0].find(R"(action retry by "127.0.0.1" on "faculty" "set=group rows=7": )"
                          R"("changed=4 of 7 left=3")"),
            std::string::npos)
      << lines[0];
}

TEST_F(BatchedActions, SetRetryRefusesWhatIsNoSetAndWritesNothing) {
  seedClaimed(*mongo, 1, 3, "failed", nowMillis());
  auto& m = startMonitor();
  std::string tooMany;
  for (int i = 1; i <= 100'001; ++i) tooMany += std::to_string(i) + ",";
  std::string atBound;
  for (int i = 100'000; i >= 1; --i) atBound += std::to_string(i) + ",";
  struct Case {
    std::string name, target, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no body", "/api/retry-set", "", 400, "bad set: the body names no row\n"},
      {"only separators", "/api/retry-set", ", \n,", 400, "bad set: the body names no row\n"},
      {"a word", "/api/retry-set", "1,abc", 400, "bad set: \"abc\" is not a serial number\n"},
      {"a plus", "/api/retry-set", "+1", 400, "bad set: \"+1\" is not a serial number\n"},
      {"a fraction", "/api/retry-set", "1.5", 400, "bad set: \"1.5\" is not a serial number\n"},
      {"an operator", "/api/retry-set", R"({"$ne":1})", 400,
       "bad set: \"{\\\"$ne\\\":1}\" is not a serial number\n"},
      {"out of range", "/api/retry-set", "99999999999999999999", 400,
       "bad set: \"99999999999999999999\" is not a serial number\n"},
      {"over the bound", "/api/retry-set", tooMany, 400,
       "bad set: at most 100,000 rows per action\n"},
      {"unknown kind", "/api/retry-set?set=all", "1", 400,
       "bad set kind: use set=group, view, selection or rows\n"},
      {"another collection", "/api/retry-set?coll=student", "1", 409, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = httpPost(m.port(), c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  EXPECT_EQ(m.get("/api/retry-set").status, 405);
  EXPECT_EQ(countStatus(*mongo, "faculty", "failed"), 3);
  // The bound itself is taken: the set is read whole before the collection is checked.
  auto reply = httpPost(m.port(), "/api/retry-set?set=selection&coll=student", atBound);
  EXPECT_EQ(reply.status, 409) << reply.body.substr(0, 200);
}

}  // namespace
