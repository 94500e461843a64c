/*
 * Sends hand-built requests to handleAPISwitch and checks the reply and the app's active
 * collection after each. All steps share one app, so their order matters: a refused step must
 * leave the collection set by the step before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers.hpp"
#include "test_app.hpp"

namespace monitor {
namespace {

TEST(Switch, ChangesActiveCollectionOnlyForTheTwoNames) {
  // Neither accepted name is active at first, so the first step proves a real change.
  auto app = makeTestApp("other");
  ASSERT_TRUE(app);
  Request r;
  r.method = "POST";
  r.path = "/api/switch";
  struct Step {
    std::string query;
    int status;
    std::string body, active;
  };
  const std::vector<Step> steps = {
      {"coll=student", 200, "student\n", "student"},
      {"coll=faculty", 200, "faculty\n", "faculty"},
      {"coll=", 400, "coll must be faculty or student\n", "faculty"},
      {"coll=student%20", 400, "coll must be faculty or student\n", "faculty"},
      {"coll=student&coll=faculty", 200, "student\n", "student"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.query);
    r.rawQuery = s.query;
    Response w;
    handleAPISwitch(*app, w, r);
    EXPECT_EQ(w.status, s.status);
    EXPECT_EQ(w.body, s.body);
    EXPECT_EQ(app->activeColl(), s.active);
    // A success reply leaves the content type to the server's plain-text default.
    if (s.status == 200) {
      EXPECT_FALSE(w.header("Content-Type").has_value());
    }
  }
  // The query alone would succeed, so the 403 and the unchanged "student" come from the foreign
  // Origin.
  r.headers = {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}};
  r.rawQuery = "coll=faculty";
  Response w;
  handleAPISwitch(*app, w, r);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(app->activeColl(), "student");
}

}  // namespace
}  // namespace monitor
