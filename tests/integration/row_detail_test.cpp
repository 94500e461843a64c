// /api/row: one row as stored, every field with its stored kind, the actions on it from the
// action log, and its status changes as the monitor's reads saw them.

#include <regex>

#include "api_fixture.hpp"
#include "base/datetime.hpp"

using namespace testing_support;

namespace {

// Adds nothing to ApiTest: the empty class gives these tests their own suite name, and mongo and
// startMonitor come from the base.
class RowDetail : public ApiTest {};

TEST_F(RowDetail, EveryStoredFieldWithItsKindAndTheActionsOnTheRow) {
  // Row 42 holds a field of each kind checked below, plus awkward values: claimedAt is a string
  // where a date might be expected, and must be reported by its stored kind; error holds a newline
  // and quotes that must come back escaped.
  mongo->insertJson("faculty",
                    {R"({"_id":42,"srNo":42,"firstName":"Zoë","status":"failed","claimedBy":"",)"
                     R"("claimedAt":"garbage","doneAt":{"$date":"2026-03-01T12:00:00.5Z"},)"
                     R"("attempts":{"$numberLong":"3"},"score":1.5,"flag":true,"gone":null,)"
                     R"("tags":["a"],"meta":{"k":1},"ref":{"$oid":"65e1f0a0b1c2d3e4f5a6b7c8"},)"
                     R"("error":"portal answered 503\nline two \"quoted\""})",
                     R"({"_id":43,"srNo":43,"status":"failed"})"});
  auto& m = startMonitor();
  ASSERT_EQ(m.post("/api/retry?srNo=43&seen=failed").status, 200);
  // Row 42 is stored as failed, so seen=done does not match: the reply is still 200 but the row is
  // left alone. The status field below therefore still reads failed, and the log entry says
  // changed=0 left=1.
  ASSERT_EQ(m.post("/api/retry?srNo=42&seen=done").status, 200);
  ASSERT_EQ(m.post("/api/retry?srNo=420").status, 200);  // another row, not listed for 42

  auto reply = m.get("/api/row?srNo=42");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  // The expected text stops where the first action's time begins, because that time differs on
  // each run. What follows it is searched for separately. The fields must come in their stored
  // order.
  const std::string fields =
      R"({"collection":"faculty","srNo":42,"found":true,"fields":[)"
      R"({"key":"_id","kind":"int32","value":"42"},)"
      R"({"key":"srNo","kind":"int32","value":"42"},)"
      R"({"key":"firstName","kind":"string","value":"Zoë"},)"
      R"({"key":"status","kind":"string","value":"failed"},)"
      R"({"key":"claimedBy","kind":"string","value":""},)"
      R"({"key":"claimedAt","kind":"string","value":"garbage"},)"
      R"({"key":"doneAt","kind":"date","value":"2026-03-01T12:00:00.500Z"},)"
      R"({"key":"attempts","kind":"int64","value":"3"},)"
      R"({"key":"score","kind":"double","value":"1.5"},)"
      R"({"key":"flag","kind":"bool","value":"true"},)"
      R"({"key":"gone","kind":"null","value":"null"},)"
      R"({"key":"tags","kind":"array","value":"[ \"a\" ]"},)"
      R"({"key":"meta","kind":"document","value":"{ \"k\" : 1 }"},)"
      R"({"key":"ref","kind":"objectId","value":"{ \"$oid\" : \"65e1f0a0b1c2d3e4f5a6b7c8\" }"},)"
      R"({"key":"error","kind":"string","value":"portal answered 503\nline two \"quoted\""}],)"
      R"("actions":[{"time":")";
  ASSERT_TRUE(reply.body.starts_with(fields)) << reply.body;
  // Only the action that named row 42 alone.
  EXPECT_NE(reply.body.find(R"("action":"retry","params":"srNo=42 seen=done","ok":true,)"
                            R"("outcome":"changed=0 left=1: it is failed now"}],)"
                            R"("history":{"since":null,"changes":[]}})"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.find("srNo=43"), std::string::npos) << reply.body;
  // 42 is a prefix of 420, so picking actions by a plain text search for srNo=42 would wrongly
  // list this one.
  EXPECT_EQ(reply.body.find("srNo=420"), std::string::npos) << reply.body;

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // An absent row is a normal answer, 200 with found false and empty lists. The last target
  // decodes to {"$gt":0}, a query operator instead of a number, and gets the same 400 as a missing
  // srNo.
  const std::vector<Case> cases = {
      {"/api/row?srNo=7", 200,
       R"({"collection":"faculty","srNo":7,"found":false,"fields":[],"actions":[],)"
       R"("history":{"since":null,"changes":[]}})"},
      {"/api/row", 400, "use srNo=<number>\n"},
      {"/api/row?srNo=%7B%22%24gt%22%3A0%7D", 400, "use srNo=<number>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = m.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// Sets the status of the row whose _id is `id`.
void setStatus(Mongo& mongo, const std::string& coll, int64_t id, const std::string& status) {
  // Writes straight to the database, past the monitor, so only a later read can reveal the change.
  mongoc_collection_t* c = mongoc_client_get_collection(mongo.client(), "vorn", coll.c_str());
  bson_t* query = BCON_NEW("_id", BCON_INT64(id));
  bson_t* update = BCON_NEW("$set", "{", "status", BCON_UTF8(status.c_str()), "}");
  bson_error_t err;
  const bool ok = mongoc_collection_update_one(c, query, update, nullptr, nullptr, &err);
  bson_destroy(update);
  bson_destroy(query);
  mongoc_collection_destroy(c);
  // Checked after the cleanup because a failed ASSERT returns at once. It leaves only this helper,
  // not the calling test. An update that matches no row still counts as ok.
  ASSERT_TRUE(ok) << err.message;
}

void deleteRow(Mongo& mongo, const std::string& coll, int64_t id) {
  mongoc_collection_t* c = mongoc_client_get_collection(mongo.client(), "vorn", coll.c_str());
  bson_t* query = BCON_NEW("_id", BCON_INT64(id));
  bson_error_t err;
  const bool ok = mongoc_collection_delete_one(c, query, nullptr, nullptr, &err);
  bson_destroy(query);
  mongoc_collection_destroy(c);
  ASSERT_TRUE(ok) << err.message;
}

// The interval of the monitor's clock a whole read ran in: from before its request to after.
struct Window {
  // Milliseconds since the epoch, both ends included.
  int64_t from, to;
};

Window readAll(MonitorProcess& m) {
  const int64_t from = nowMillis();
  auto r = m.get("/api/rows");
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(r.status, 200) << r.body;
  return {from, nowMillis()};
}

// The milliseconds of an RFC 3339 time, or -1 for text that is none.
int64_t millisOf(const std::string& text) {
  auto t = monitor::parseRfc3339(text);
  // -1 lies before any window, so a time that does not parse fails expectWithin.
  if (!t) return -1;
  // Whole milliseconds, the rest cut off: .5 s is 500,000,000 ns, which gives 500.
  return t->seconds * 1000 + t->nanos / 1'000'000;
}

// The "history" of a /api/row reply: its since, and each change as "from>to" with its times.
struct Shown {
  std::string since;  // "null" or the time's text
  struct Change {
    std::string fromTo;
    // The status changed somewhere between the two: at is the read that first saw the new one,
    // after is the read before it.
    int64_t at, after;
  };
  std::vector<Change> changes;
};

Shown historyOf(MonitorProcess& m, int64_t srNo) {
  auto r = m.get("/api/row?srNo=" + std::to_string(srNo));
  EXPECT_EQ(r.status, 200) << r.body;
  Shown out;
  // Anchored to the end of the body, so that similar text inside a field's value cannot be taken
  // for the history.
  static const std::regex whole(
      R"re(,"history":\{"since":(null|"[^"]+"),"changes":\[(.*)\]\}\}$)re");
  std::smatch m1;
  if (!std::regex_search(r.body, m1, whole)) {
    ADD_FAILURE() << "no history at the end of " << r.body;
    return out;
  }
  // A time is captured with its quotes, so the first and last characters are dropped: 26
  // characters leave 24. A bare null has none.
  out.since = m1[1].str() == "null" ? "null" : m1[1].str().substr(1, m1[1].length() - 2);
  static const std::regex change(
      R"re(\{"from":"([^"]*)","to":"([^"]*)","at":"([^"]+)","after":"([^"]+)"\})re");
  // A named copy, because the iterator below points into this string while it runs.
  const std::string list = m1[2].str();
  for (std::sregex_iterator it(list.begin(), list.end(), change), end; it != end; ++it) {
    out.changes.push_back(
        {(*it)[1].str() + ">" + (*it)[2].str(), millisOf((*it)[3]), millisOf((*it)[4])});
  }
  return out;
}

void expectWithin(int64_t t, Window w, const char* what) {
  EXPECT_GE(t, w.from) << what;
  EXPECT_LE(t, w.to) << what;
}

TEST_F(RowDetail, StatusChangesAsTheReadsSawThem) {
  seedRows(*mongo, "faculty", 1, 3, "Fac", "failed");
  seedRows(*mongo, "student", 1, 2, "Stu", "done");
  auto& m = startMonitor();
  // No read yet: nothing followed.
  EXPECT_EQ(historyOf(m, 2).since, "null");

  // This read of /api/rows sets the baseline; the /api/row request just made did not.
  const Window first = readAll(m);
  Shown h = historyOf(m, 2);
  expectWithin(millisOf(h.since), first, "since: the first read");
  EXPECT_TRUE(h.changes.empty());

  setStatus(*mongo, "faculty", 2, "pending");
  deleteRow(*mongo, "faculty", 3);
  const Window second = readAll(m);
  h = historyOf(m, 2);
  expectWithin(millisOf(h.since), first, "since");
  ASSERT_EQ(h.changes.size(), 1u);
  EXPECT_EQ(h.changes[0].fromTo, "failed>pending");
  expectWithin(h.changes[0].at, second, "at: the read that saw it");
  // historyOf ran between the two reads, yet after is still the first one: asking for a single row
  // does not count as a read.
  expectWithin(h.changes[0].after, first, "after: the read before");
  EXPECT_TRUE(historyOf(m, 1).changes.empty());
  EXPECT_EQ(historyOf(m, 3).since, "null");  // gone from the collection

  // The other collection: its own rows, its own baseline.
  ASSERT_EQ(m.get("/api/switch?coll=student").status, 200);
  const Window third = readAll(m);
  // Student has a row 2 as well, stored as done. Were rows followed by number alone, this would
  // show pending>done.
  h = historyOf(m, 2);
  expectWithin(millisOf(h.since), third, "student's since");
  EXPECT_TRUE(h.changes.empty());
  ASSERT_EQ(m.get("/api/switch?coll=faculty").status, 200);
  setStatus(*mongo, "faculty", 2, "in_progress");
  const Window fourth = readAll(m);
  h = historyOf(m, 2);
  // Switching away and back keeps faculty's earlier change, and the list runs from oldest to
  // newest.
  ASSERT_EQ(h.changes.size(), 2u);
  EXPECT_EQ(h.changes[0].fromTo, "failed>pending");
  EXPECT_EQ(h.changes[1].fromTo, "pending>in_progress");
  expectWithin(h.changes[1].at, fourth, "at");
  expectWithin(h.changes[1].after, second, "after: faculty's read before, not student's");
}

}  // namespace
