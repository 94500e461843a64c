// /api/row: one row as stored, every field with its stored kind, and the actions on it from the
// action log.

#include "api_fixture.hpp"

using namespace testing_support;

namespace {

class RowDetail : public ApiTest {};

TEST_F(RowDetail, EveryStoredFieldWithItsKindAndTheActionsOnTheRow) {
  mongo->insertJson("faculty",
                    {R"({"_id":42,"srNo":42,"firstName":"Zoë","status":"failed","claimedBy":"",)"
                     R"("claimedAt":"garbage","doneAt":{"$date":"2026-03-01T12:00:00.5Z"},)"
                     R"("attempts":{"$numberLong":"3"},"score":1.5,"flag":true,"gone":null,)"
                     R"("tags":["a"],"meta":{"k":1},"ref":{"$oid":"65e1f0a0b1c2d3e4f5a6b7c8"},)"
                     R"("error":"portal answered 503\nline two \"quoted\""})",
                     R"({"_id":43,"srNo":43,"status":"failed"})"});
  auto& m = startMonitor();
  ASSERT_EQ(m.post("/api/retry?srNo=43&seen=failed").status, 200);
  ASSERT_EQ(m.post("/api/retry?srNo=42&seen=done").status, 200);
  ASSERT_EQ(m.post("/api/retry?srNo=420").status, 200);  // another row, not listed for 42

  auto reply = m.get("/api/row?srNo=42");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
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
                            R"("outcome":"changed=0 left=1: it is failed now"}]})"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.find("srNo=43"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("srNo=420"), std::string::npos) << reply.body;

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/row?srNo=7", 200,
       R"({"collection":"faculty","srNo":7,"found":false,"fields":[],"actions":[]})"},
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

}  // namespace
