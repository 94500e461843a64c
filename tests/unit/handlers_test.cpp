#include "handlers.hpp"

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "page.hpp"
#include "state.hpp"

namespace monitor {
namespace {

TEST(ScanInt, Table) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"42", 42},
      {"42abc", 42},
      {"0x10", 0},
      {"  7", 7},
      {"\t-3", -3},
      {"+5", 5},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"all", std::nullopt},
      {"- 5", std::nullopt},
      {"+", std::nullopt},
      {" ", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(scanInt(in), want);
  }
}

TEST(CrossSite, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool crossSite;
  };
  const std::vector<Case> cases = {
      {{{"Host", "localhost:8080"}}, false},
      {{}, false},
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, false},
      {{{"Host", "LOCALHOST:8080"}, {"Origin", "http://localhost:8080"}}, false},
      {{{"Host", "example.org"}, {"Origin", "http://example.org"}}, false},
      {{{"Host", "example.org"}, {"Origin", "https://example.org"}}, true},
      {{{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}, true},
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:9090"}}, true},
      {{{"Host", "localhost:8080"}, {"Origin", "null"}}, true},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://localhost:8080"}}, false},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "none"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    Request r;
    r.headers = c.headers;
    EXPECT_EQ(isCrossSite(r), c.crossSite);
  }
}

TEST(Dispatch, RoutesRedirectsAndRefusals) {
  ASSERT_TRUE(loadIndexTemplate().has_value());
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // for redirects
    std::string bodyStart;
  };
  // None of these reach the database: the index page, redirects, method and query refusals.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "", "<!DOCTYPE html>"},
      {"DELETE", "/anything/else", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api/rows/", 200, "", "<!DOCTYPE html>"},
      {"GET", "/favicon.ico", 200, "", "<!DOCTYPE html>"},
      {"GET", "//api/rows?x=1&y=2", 307, "/api/rows?x=1&y=2", ""},
      {"GET", "/api/./stats", 307, "/api/stats", ""},
      {"GET", "/a/../api/stats-all", 307, "/api/stats-all", ""},
      {"GET", "/api/%2E%2E/x", 307, "/x", ""},
      {"GET", "/%zz", 400, "", "400 Bad Request"},
      {"GET", "http://localhost:1/api/switch?coll=x", 400, "", "coll must be faculty or student\n"},
      {"GET", "http://127.0.0.1:1/api/switch?coll=x", 400, "", "coll must be faculty or student\n"},
      {"GET", "http://attacker.example:1/api/switch?coll=student", 403, "",
       "host \"attacker.example\" is not served here"},
      {"GET", "/api/retry?srNo=5", 405, "", "POST only\n"},
      {"PUT", "/api/reclaim", 405, "", "POST only\n"},
      {"post", "/api/retry", 405, "", "POST only\n"},
      {"POST", "/api/retry", 400, "", "missing srNo: use srNo=<number> or srNo=all-failed\n"},
      {"POST", "/api/retry?srNo=", 400, "", "missing srNo"},
      {"POST", "/api/retry?srNo=abc", 400, "", "bad srNo: use srNo=<number> or srNo=all-failed\n"},
      {"POST", "/api/retry?srNo=all", 400, "", "bad srNo"},
      {"POST", "/api/reclaim?minutes=153722868", 400, "", "minutes must be at most 153722867\n"},
      {"GET", "/api/switch", 400, "", "coll must be faculty or student\n"},
      {"GET", "/api/switch?coll=Student", 400, "", "coll must be faculty or student\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    r.method = c.method;
    Response w = dispatch(r, c.target);
    EXPECT_EQ(w.status, c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(w.header("Location"), c.location);
    }
    EXPECT_TRUE(w.body.starts_with(c.bodyStart)) << w.body;
  }
}

TEST(Switch, ChangesActiveCollectionOnlyForTheTwoNames) {
  setActiveColl("other");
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
    handleAPISwitch(w, r);
    EXPECT_EQ(w.status, s.status);
    EXPECT_EQ(w.body, s.body);
    EXPECT_EQ(activeColl(), s.active);
    // A success reply leaves the content type to the server's plain-text default.
    if (s.status == 200) {
      EXPECT_FALSE(w.header("Content-Type").has_value());
    }
  }
  r.headers = {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}};
  r.rawQuery = "coll=faculty";
  Response w;
  handleAPISwitch(w, r);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(activeColl(), "student");
}

TEST(DashboardUrl, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":8080", "http://localhost:8080/"},
      {":0", "http://localhost:0/"},
      {"0.0.0.0:80", "http://localhost:80/"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/"},
      {"[::1]:9000", "http://[::1]:9000/"},
  };
  for (const auto& [addr, url] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(dashboardUrl(addr), url);
  }
}

TEST(DashboardUrl, NamesTheBoundPort) {
  struct Case {
    std::string addr;
    unsigned short bound;
    std::string url;
  };
  const std::vector<Case> cases = {
      {":0", 41234, "http://localhost:41234/"},
      {":", 41234, "http://localhost:41234/"},
      {":8080", 8080, "http://localhost:8080/"},
      {"0.0.0.0:0", 5, "http://localhost:5/"},
      {"[::]:0", 65535, "http://localhost:65535/"},
      {"127.0.0.1:", 1024, "http://127.0.0.1:1024/"},
      {"127.0.0.1:0", 40000, "http://127.0.0.1:40000/"},
      {"[::1]:0", 40000, "http://[::1]:40000/"},
      {"myhost.example:0", 40000, "http://myhost.example:40000/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(dashboardUrl(c.addr, c.bound), c.url);
  }
}

}  // namespace
}  // namespace monitor
