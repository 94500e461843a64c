// /api/retry and /api/reclaim: what they answer and exactly what they change in the database.

#include <thread>

#include "api_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// These tests compare database rows before and after a request, to show that the maintenance
// routes write what they report and nothing else. A test seeds rows, mostly with fullRow, records
// them with snapshot, sends requests to the monitor and then names in expectOnlyChanged the fields
// that were allowed to change. The snapshot has to come after the insert and before the request,
// because a row that was not recorded is compared with empty strings. Times are milliseconds since
// the epoch, and ages of claims are given as multiples of this constant.
const int64_t kMinute = 60'000;

// A row with every field set, so that a test can tell which fields an update touched.
std::string fullRow(int id, const std::string& status, int64_t claimedAtMs,
                    const std::string& claimedBy = "node-1/11", const std::string& error = "") {
  // The id serves as both _id and srNo, so a row can be found by either. The strings are pasted in
  // unescaped, so a quote or backslash in an argument would break the JSON. The fixed doneAt and
  // updatedAt lie years in the past and attempts is not zero, so a fresh time stamp or a reset
  // counter stands out.
  return "{\"_id\":" + std::to_string(id) + ",\"srNo\":" + std::to_string(id) +
         ",\"firstName\":\"F\",\"lastName\":\"L\",\"email\":\"f@x.edu\",\"status\":\"" + status +
         "\",\"claimedBy\":\"" + claimedBy + "\",\"claimedAt\":" + dateJson(claimedAtMs) +
         ",\"doneAt\":" + dateJson(1'700'000'000'000) + ",\"attempts\":3,\"error\":\"" + error +
         "\",\"updatedAt\":" + dateJson(1'600'000'000'000) + "}";
}

// Takes the milliseconds out of a date in the JSON text that field() returns. The 17 skipped
// characters are the search string itself, and stoll stops at the closing quote: "$numberLong" :
// "1700000000000" gives 1700000000000. Text without that key gives -1, which fails the comparisons
// with a recent time.
int64_t dateMillis(const std::string& fieldJson) {
  auto pos = fieldJson.find("\"$numberLong\" : \"");
  if (pos == std::string::npos) return -1;
  return std::stoll(fieldJson.substr(pos + 17));
}

// Adds a record of rows to the API fixture. GoogleTest builds a new fixture object for each test,
// so the record starts out empty every time.
class Maintenance : public ApiTest {
 protected:
  // Checks that the given document differs from its `before` form only in the listed fields.
  void expectOnlyChanged(const std::string& coll, int id, const std::vector<std::string>& changed) {
    // This list has to match the one in snapshot: a key that is added only here would be compared
    // with an empty string.
    for (const std::string key : {"srNo", "firstName", "lastName", "email", "status", "claimedBy",
                                  "claimedAt", "doneAt", "attempts", "error", "updatedAt"}) {
      bool mayChange = std::find(changed.begin(), changed.end(), key) != changed.end();
      // The subscript creates an empty entry when the row was not recorded, so a forgotten
      // snapshot shows up as a mismatch instead of passing.
      const auto saved = before[std::make_tuple(coll, id, key)];
      if (!mayChange) {
        // Fields in the changed list are skipped, not required to differ, so tests that expect a
        // new value check it separately.
        EXPECT_EQ(mongo->field(coll, id, key), saved) << "row " << id << " " << key;
      }
    }
  }
  // Stores the fields of each row one by one; a second call for the same row replaces what was
  // stored.
  void snapshot(const std::string& coll, std::initializer_list<int> ids) {
    for (int id : ids) {
      for (const std::string key : {"srNo", "firstName", "lastName", "email", "status", "claimedBy",
                                    "claimedAt", "doneAt", "attempts", "error", "updatedAt"}) {
        before[std::make_tuple(coll, id, key)] = mongo->field(coll, id, key);
      }
    }
  }
  // The key is collection, row id and field name, so rows with the same id in faculty and student
  // do not collide. The value is the field's JSON text.
  std::map<std::tuple<std::string, int, std::string>, std::string> before;
};

TEST_F(Maintenance, RefusalsWriteNothing) {
  const int64_t now = nowMillis();
  // Both rows are bait: a retry would reset row 5, and a reclaim would free row 6, whose claim is
  // an hour old. A refusal that wrote anyway would therefore be seen.
  mongo->insertJson("faculty", {fullRow(5, "failed", now - 60 * kMinute, "", "boom"),
                                fullRow(6, "in_progress", now - 60 * kMinute)});
  snapshot("faculty", {5, 6});
  auto& m = startMonitor();
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  };
  // The method is checked even when the parameters are good, hence 405 for a valid srNo sent by
  // GET. A missing and an empty srNo get the same message, while text without a leading number
  // gets another. Where both Sec-Fetch-Site and Origin are foreign, the reply names
  // Sec-Fetch-Site.
  const std::vector<Case> cases = {
      {"GET", "/api/retry?srNo=5", {}, 405, "POST only\n"},
      {"PUT", "/api/retry?srNo=all-failed", {}, 405, "POST only\n"},
      {"GET", "/api/reclaim", {}, 405, "POST only\n"},
      {"POST", "/api/retry", {}, 400, "missing srNo: use srNo=<number> or srNo=all-failed\n"},
      {"POST", "/api/retry?srNo=", {}, 400, "missing srNo: use srNo=<number> or srNo=all-failed\n"},
      {"POST", "/api/retry?srNo=abc", {}, 400, "bad srNo: use srNo=<number> or srNo=all-failed\n"},
      {"POST", "/api/retry?srNo=all", {}, 400, "bad srNo: use srNo=<number> or srNo=all-failed\n"},
      {"POST", "/api/reclaim?minutes=99999999999", {}, 400, "minutes must be at most 153722867\n"},
      {"POST",
       "/api/retry?srNo=5",
       {{"Origin", "http://evil.example"}},
       403,
       "request from another origin refused (Origin is not this monitor)\n"},
      {"POST",
       "/api/retry?srNo=all-failed",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "request from another origin refused (Sec-Fetch-Site: cross-site)\n"},
      {"POST",
       "/api/reclaim",
       {{"Origin", "http://localhost:1"}},
       403,
       "request from another origin refused (Origin is not this monitor)\n"},
      // Another port of this host is the same site, but not this monitor.
      {"GET",
       "/api/switch?coll=student",
       {{"Sec-Fetch-Site", "same-site"}},
       403,
       "request from another origin refused (Sec-Fetch-Site: same-site)\n"},
      {"POST",
       "/api/retry?srNo=5",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:1"}},
       403,
       "request from another origin refused (Sec-Fetch-Site: same-site)\n"},
      {"POST",
       "/api/switch?coll=student",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "request from another origin refused (Sec-Fetch-Site: cross-site)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = httpRequest(m.port(), c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  }
  // An empty list means that no field at all may differ.
  expectOnlyChanged("faculty", 5, {});
  expectOnlyChanged("faculty", 6, {});
  // Two of the refused requests asked for student, so the active collection must still be the one
  // from the start.
  EXPECT_TRUE(m.get("/api/stats-all").body.starts_with("{\"active\":\"faculty\""));
}

TEST_F(Maintenance, RetryAllFailed) {
  const int64_t now = nowMillis();
  // Rows 1, 3 and 5 are failed and make up the count of 3; rows 2 and 4 have other statuses and
  // must come through untouched.
  mongo->insertJson("faculty",
                    {fullRow(1, "failed", now, "node-1/1", "e1"), fullRow(2, "done", now),
                     fullRow(3, "failed", now, "", "e3"), fullRow(4, "in_progress", now),
                     fullRow(5, "failed", now, "node-2/2", "e5")});
  // This row is failed and shares its id with a faculty row, so an update that reached beyond the
  // active collection would change it.
  mongo->insertJson("student", {fullRow(1, "failed", now, "", "other collection")});
  snapshot("faculty", {1, 2, 3, 4, 5});
  snapshot("student", {1});
  auto& m = startMonitor();
  const int64_t sent = nowMillis();
  auto reply = m.post("/api/retry?srNo=all-failed");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "reset 3 failed rows to pending\n");
  for (int id : {1, 3, 5}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mongo->field("faculty", id, "status"), "\"pending\"");
    EXPECT_EQ(mongo->field("faculty", id, "claimedBy"), "\"\"");
    EXPECT_EQ(mongo->field("faculty", id, "error"), "\"\"");
    // The seeded updatedAt is from 2020, so passing this means that the time was written anew. One
    // second of slack is allowed between the two clock readings.
    EXPECT_GE(dateMillis(mongo->field("faculty", id, "updatedAt")), sent - 1000);
    // The fields left out of the list matter as much: claimedAt, doneAt and attempts must keep
    // their values after a retry.
    expectOnlyChanged("faculty", id, {"status", "claimedBy", "error", "updatedAt"});
  }
  expectOnlyChanged("faculty", 2, {});
  expectOnlyChanged("faculty", 4, {});
  expectOnlyChanged("student", 1, {});
  // The first call turned the failed rows into pending ones, so repeating it finds nothing to
  // reset.
  EXPECT_EQ(m.post("/api/retry?srNo=all-failed").body, "reset 0 failed rows to pending\n");
}

TEST_F(Maintenance, RetryOneRow) {
  const int64_t now = nowMillis();
  // Row 44 is failed as well but is never asked for; it shows that a retry by number leaves other
  // failed rows alone.
  mongo->insertJson("faculty", {fullRow(42, "failed", now, "node-9/9", "SMTP 550"),
                                fullRow(43, "done", now), fullRow(44, "failed", now)});
  snapshot("faculty", {42, 43, 44});
  auto& m = startMonitor();
  auto first = m.post("/api/retry?srNo=42");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "reset srNo=42 matched=1 modified=1\n");
  // Kept for the comparison with the second retry, which has to move the time forward.
  const int64_t firstUpdate = dateMillis(mongo->field("faculty", 42, "updatedAt"));
  EXPECT_EQ(mongo->field("faculty", 42, "status"), "\"pending\"");
  EXPECT_EQ(mongo->field("faculty", 42, "error"), "\"\"");
  expectOnlyChanged("faculty", 42, {"status", "claimedBy", "error", "updatedAt"});

  // Again, a moment later: the row is pending already but gets a new updatedAt.
  std::this_thread::sleep_for(5ms);
  // Only the leading number counts: "42abc" is read as 42, and the reply repeats the parsed
  // number, not the text that was sent.
  auto second = m.post("/api/retry?srNo=42abc");
  EXPECT_EQ(second.body, "reset srNo=42 matched=1 modified=1\n");
  // The comparison is strict and the times are in milliseconds, so without the pause above both
  // updates could fall on the same value.
  EXPECT_GT(dateMillis(mongo->field("faculty", 42, "updatedAt")), firstUpdate);

  // Any status is requeued by number, its claim dropped; the counters and times stay.
  auto done = m.post("/api/retry?srNo=+43");
  // The row was done, not failed, so a single number works whatever the status, unlike all-failed.
  // The sign in "+43" does not appear in the reply.
  EXPECT_EQ(done.body, "reset srNo=43 matched=1 modified=1\n");
  EXPECT_EQ(mongo->field("faculty", 43, "status"), "\"pending\"");
  EXPECT_EQ(mongo->field("faculty", 43, "claimedBy"), "\"\"");
  expectOnlyChanged("faculty", 43, {"status", "claimedBy", "error", "updatedAt"});

  // A number that no row has is not an error; the zero counts tell the caller.
  EXPECT_EQ(m.post("/api/retry?srNo=7").body, "reset srNo=7 matched=0 modified=0\n");
  // This is the smallest value of a signed 64-bit integer. It must be parsed and repeated in full,
  // not refused or cut short.
  EXPECT_EQ(m.post("/api/retry?srNo=-9223372036854775808").body,
            "reset srNo=-9223372036854775808 matched=0 modified=0\n");
  expectOnlyChanged("faculty", 44, {});
}

TEST_F(Maintenance, RetryFindsLargeNumbersStoredAsInt64) {
  // 5,000,000,000 is above 4,294,967,295, the largest unsigned 32-bit value, so a narrower type
  // anywhere on the way would miss the row.
  mongo->insertJson(
      "faculty",
      {R"({"_id":{"$numberLong":"5000000000"},"srNo":{"$numberLong":"5000000000"},"status":"failed"})"});
  auto& m = startMonitor();
  EXPECT_EQ(m.post("/api/retry?srNo=5000000000").body,
            "reset srNo=5000000000 matched=1 modified=1\n");
  auto rows = m.get("/api/rows");
  // The comma after the digits makes sure that the number ends there, and the missing quotes that
  // it is sent as a JSON number.
  EXPECT_NE(rows.body.find("\"srNo\":5000000000,"), std::string::npos);
  EXPECT_NE(rows.body.find("\"status\":\"pending\""), std::string::npos) << rows.body;
}

TEST_F(Maintenance, ReclaimStaleClaims) {
  const int64_t now = nowMillis();
  // With the default limit of 15 minutes, rows 2 (16 minutes) and 3 (61 minutes) are stale and so
  // is row 5, which has no time: three in all. Row 1 has five minutes to spare, so a slow start of
  // the monitor does not tip it over.
  mongo->insertJson("faculty",
                    {
                        fullRow(1, "in_progress", now - 10 * kMinute),  // fresh for 15 minutes
                        fullRow(2, "in_progress", now - 16 * kMinute, "node-2/2", "earlier error"),
                        fullRow(3, "in_progress", now - 61 * kMinute),
                        fullRow(4, "failed", now - 120 * kMinute),  // not in progress
                        // No claimedAt: a claim that can never be seen to age is stale.
                        R"({"_id":5,"srNo":5,"status":"in_progress","claimedBy":"node-5/5"})",
                    });
  snapshot("faculty", {1, 2, 3, 4, 5});
  auto& m = startMonitor();
  auto reply = m.post("/api/reclaim");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "reclaimed 3 stale rows (>15m)\n");
  for (int id : {2, 3, 5}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mongo->field("faculty", id, "status"), "\"pending\"");
    EXPECT_EQ(mongo->field("faculty", id, "claimedBy"), "\"\"");
    // Row 5 was seeded without updatedAt, so for that row the reclaim has to create the field.
    EXPECT_GE(dateMillis(mongo->field("faculty", id, "updatedAt")), now - 1000);
    // The error stays: reclaiming is not retrying.
    expectOnlyChanged("faculty", id, {"status", "claimedBy", "updatedAt"});
  }
  // Row 1 is in progress but too young, and row 4 is old enough but failed; a claim must meet both
  // conditions to be freed.
  for (int id : {1, 4}) expectOnlyChanged("faculty", id, {});
}

TEST_F(Maintenance, ReclaimMinutesParsing) {
  const int64_t now = nowMillis();
  struct Case {
    std::string query;
    std::string body;
  };
  // Each case seeds claims 10, 16 and 61 minutes old.
  const std::vector<Case> cases = {
      {"?minutes=0", "reclaimed 2 stale rows (>15m)\n"},
      {"?minutes=-3", "reclaimed 2 stale rows (>15m)\n"},
      {"?minutes=x", "reclaimed 2 stale rows (>15m)\n"},
      {"?minutes=", "reclaimed 2 stale rows (>15m)\n"},
      {"?minutes=60", "reclaimed 1 stale rows (>60m)\n"},
      {"?minutes=5", "reclaimed 3 stale rows (>5m)\n"},
      {"?minutes=60abc", "reclaimed 1 stale rows (>60m)\n"},
      {"?minutes=153722867", "reclaimed 0 stale rows (>153722867m)\n"},
  };
  // One monitor serves all the cases, since the limit comes with each request and is not
  // remembered.
  auto& m = startMonitor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A reclaim turns stale rows into pending ones, so without a fresh set the later cases would
    // count too few.
    mongo->drop("faculty");
    mongo->insertJson("faculty", {fullRow(1, "in_progress", now - 10 * kMinute),
                                  fullRow(2, "in_progress", now - 16 * kMinute),
                                  fullRow(3, "in_progress", now - 61 * kMinute)});
    // Zero, negative, empty and non-numeric values fall back to 15 minutes, which frees the claims
    // of 16 and 61 minutes: 2 rows. A limit of 60 leaves just the oldest, and 5 takes in all
    // three. The last case uses the largest limit that is accepted, under which nothing is stale.
    EXPECT_EQ(m.post("/api/reclaim" + c.query).body, c.body);
  }
}

TEST_F(Maintenance, SameOriginAndScriptRequestsAreAccepted) {
  mongo->insertJson("faculty", {fullRow(1, "failed", nowMillis())});
  auto& m = startMonitor();
  // The port is part of the origin. The same address with another port is refused in
  // RefusalsWriteNothing.
  const std::string origin = "http://127.0.0.1:" + std::to_string(m.port());
  auto reply = httpRequest(m.port(), "POST", "/api/retry?srNo=1",
                           {{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(reply.body, "reset srNo=1 matched=1 modified=1\n");
  // Here Origin stands alone, so a matching one must be enough without Sec-Fetch-Site.
  auto sw = httpRequest(m.port(), "POST", "/api/switch?coll=student", {{"Origin", origin}});
  EXPECT_EQ(sw.body, "student\n");
  // The switch just above made student active, and nothing was seeded there, hence 0.
  EXPECT_EQ(m.post("/api/reclaim").body, "reclaimed 0 stale rows (>15m)\n");
}

TEST_F(Maintenance, WritesGoToTheActiveCollection) {
  const int64_t now = nowMillis();
  mongo->insertJson("faculty", {fullRow(1, "failed", now)});
  mongo->insertJson("student", {fullRow(1, "failed", now)});
  // Both seeded collections hold a failed row 1, but neither is active at first, so the first
  // retry must match nothing.
  auto& m = startMonitor({"-coll", "other"});
  EXPECT_EQ(m.post("/api/retry?srNo=1").body, "reset srNo=1 matched=0 modified=0\n");
  // An assertion that ends the test, because the checks below mean nothing if the switch did not
  // happen.
  ASSERT_EQ(m.post("/api/switch?coll=student").body, "student\n");
  EXPECT_EQ(m.post("/api/retry?srNo=1").body, "reset srNo=1 matched=1 modified=1\n");
  EXPECT_EQ(mongo->field("student", 1, "status"), "\"pending\"");
  // The row with the same number in faculty is still failed, which also leaves one row for the
  // last retry to count.
  EXPECT_EQ(mongo->field("faculty", 1, "status"), "\"failed\"");
  ASSERT_EQ(m.get("/api/switch?coll=faculty").body, "faculty\n");
  EXPECT_EQ(m.post("/api/retry?srNo=all-failed").body, "reset 1 failed rows to pending\n");
}

// A window that still shows one collection while another is active acts on nothing: the page
// names the collection it shows, and the monitor refuses a name that is not the active one.
TEST_F(Maintenance, ActionsNamingAnotherCollectionChangeNothing) {
  const int64_t now = nowMillis();
  for (const char* coll : {"faculty", "student"}) {
    // Row 1 is there for a retry to reset and row 2 for a reclaim to free, in both collections, so
    // a write to the wrong one is noticed as well.
    mongo->insertJson(coll, {fullRow(1, "failed", now - 60 * kMinute),
                             fullRow(2, "in_progress", now - 60 * kMinute)});
    snapshot(coll, {1, 2});
  }
  auto& m = startMonitor({"-coll", "student"});
  // The collection from the request is named first, the active one second.
  const std::string refusal =
      "the request names collection \"faculty\", but the active collection is \"student\": "
      "nothing was changed\n";
  // The parameter is honoured on either side of srNo, for a single row, for all failed rows and
  // for a reclaim.
  for (const std::string target :
       {"/api/retry?srNo=1&coll=faculty", "/api/retry?coll=faculty&srNo=all-failed",
        "/api/reclaim?minutes=15&coll=faculty"}) {
    SCOPED_TRACE(target);
    auto reply = m.post(target);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, refusal);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  for (const char* coll : {"faculty", "student"}) {
    for (int id : {1, 2}) expectOnlyChanged(coll, id, {});
  }
  // Naming the active collection, or none, acts on it alone.
  EXPECT_EQ(m.post("/api/retry?srNo=1&coll=student").body, "reset srNo=1 matched=1 modified=1\n");
  // Row 2 was claimed 60 minutes ago, past the default of 15, so exactly one claim is freed.
  EXPECT_EQ(m.post("/api/reclaim?coll=student").body, "reclaimed 1 stale rows (>15m)\n");
  EXPECT_EQ(mongo->field("student", 1, "status"), "\"pending\"");
  EXPECT_EQ(mongo->field("student", 2, "status"), "\"pending\"");
  for (int id : {1, 2}) expectOnlyChanged("faculty", id, {});
  // After a switch the same request is the one refused.
  ASSERT_EQ(m.post("/api/switch?coll=faculty").body, "faculty\n");
  // Naming student was accepted a moment ago; only the active collection has changed. The refused
  // call leaves faculty's row 1 failed, which is the one row that the next retry resets.
  EXPECT_EQ(m.post("/api/retry?srNo=all-failed&coll=student").status, 409);
  EXPECT_EQ(m.post("/api/retry?srNo=all-failed").body, "reset 1 failed rows to pending\n");
}

// The page may not be framed and runs only its own script; every reply carries the safety
// headers, refusals and redirects included.
TEST_F(Maintenance, PageRefusesFramingAndRepliesCarrySafetyHeaders) {
  auto& m = startMonitor();
  // Two separate fetches of the same page, so that their nonces can be compared.
  auto first = m.get("/"), second = m.get("/");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("x-frame-options"), "DENY");
  const std::string csp = first.header("content-security-policy");
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  // The script and the style carry the reply's own nonce, a new one each time (repeated, so that
  // nonces of every character are seen).
  const auto nonceOf = [](const std::string& policy) {
    // The 18 characters skipped are the search string itself, and the nonce runs from there to the
    // next single quote. A policy without a nonce gives an empty string, which the length check
    // below catches.
    const auto at = policy.find("script-src 'nonce-");
    if (at == std::string::npos) return std::string();
    const auto start = at + 18;
    return policy.substr(start, policy.find('\'', start) - start);
  };
  const std::string nonce = nonceOf(csp);
  ASSERT_EQ(nonce.size(), 24u) << csp;
  EXPECT_NE(nonceOf(second.header("content-security-policy")), nonce);
  for (int i = 0; i < 40; ++i) {
    // Header and body are taken from the same reply, because the nonce in the page has to be the
    // one that its own policy allows. The first round reuses the page already fetched, so 39 more
    // are requested.
    auto page = i == 0 ? first : m.get("/");
    const std::string n = nonceOf(page.header("content-security-policy"));
    SCOPED_TRACE(n);
    EXPECT_NE(page.body.find("<script nonce=\"" + n + "\">"), std::string::npos);
    EXPECT_NE(page.body.find("<style nonce=\"" + n + "\">"), std::string::npos);
  }
  // No inline handler, which the policy would block.
  EXPECT_EQ(first.body.find("onclick="), std::string::npos);

  // The list covers different ways to a reply: the page, two JSON routes, a wrong method, a
  // redirect of an unclean path and a refused parameter. Each must carry the headers, so setting
  // them in the successful routes alone would not do.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                        {"GET", "/api/stats-all"},
                                                        {"GET", "/api/rows"},
                                                        {"GET", "/api/retry?srNo=1"},
                                                        {"GET", "//api/rows"},
                                                        {"POST", "/api/switch?coll=nobody"}}) {
    SCOPED_TRACE(method + " " + target);
    auto reply = httpRequest(m.port(), method, target, {});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
  }
}

}  // namespace
