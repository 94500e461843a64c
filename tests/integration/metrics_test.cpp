// /metrics and /healthz against the real monitor and the test database: the queue's figures, the
// exposition as Prometheus's own checker reads it, bounded labels, and a database outage.

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <random>
#include <set>

#include "api_fixture.hpp"
#include "exposition.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Runs `promtool check metrics` on the text; its output (lint problems) and exit status.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  TempDir dir;
  const std::string file = dir.path() + "/metrics.txt";
  std::ofstream(file, std::ios::binary) << text;
  ChildProcess check(
      {.program = "/bin/sh", .args = {"-c", "exec promtool check metrics < \"$0\" 2>&1", file}});
  std::string output;
  while (auto line = check.readStdoutLine(30s)) output += *line + "\n";
  return {check.waitExit(30s).value_or(-1), output};
}

std::string rowJson(int id, const std::string& status,
                    std::optional<int64_t> claimedAtMs = std::nullopt) {
  std::string doc = "{\"_id\":" + std::to_string(id) + ",\"srNo\":" + std::to_string(id) +
                    ",\"status\":\"" + status + "\"";
  if (claimedAtMs) doc += ",\"claimedAt\":" + dateJson(*claimedAtMs);
  return doc + "}";
}

TEST_F(ApiTest, MetricsShowTheQueueAsTheDatabaseHoldsIt) {
  const int64_t now = nowMillis();
  mongo->insertJson(
      "faculty",
      {
          rowJson(1, "pending"),
          rowJson(2, "pending"),
          rowJson(3, "done"),
          rowJson(4, "failed"),
          rowJson(5, "failed"),
          rowJson(6, "failed"),
          rowJson(7, "in_progress", now - 40 * 60'000),  // the oldest claim, stale
          rowJson(8, "in_progress", now - 16 * 60'000),  // stale
          rowJson(9, "in_progress", now - 14 * 60'000),  // not yet stale
          rowJson(10, "paused"),
          R"({"_id":11,"srNo":11})",
          // A claim time that cannot be read is never seen to age: stale, as reclaim sees it, but
          // not the oldest claim, which has an age.
          R"({"_id":12,"srNo":12,"status":"in_progress","claimedAt":"yesterday"})",
          R"({"_id":13,"srNo":13,"status":"done","claimedAt":{"$date":"2001-01-01T00:00:00Z"}})",
      });
  mongo->insertJson("student", {rowJson(1, "done"), rowJson(2, "in_progress", now + 60'000)});
  auto& m = startMonitor({"-coll", "student"});
  const auto reply = m.get("/metrics");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  const auto e = parseExposition(reply.body);
  ASSERT_TRUE(e.errors.empty()) << e.errors.front();

  struct Case {
    std::string collection, status;
    double rows;
  };
  for (const auto& c : std::vector<Case>{{"faculty", "pending", 2},
                                         {"faculty", "in_progress", 4},
                                         {"faculty", "done", 2},
                                         {"faculty", "failed", 3},
                                         {"faculty", "other", 2},
                                         {"student", "pending", 0},
                                         {"student", "in_progress", 1},
                                         {"student", "done", 1},
                                         {"student", "failed", 0},
                                         {"student", "other", 0}}) {
    SCOPED_TRACE(c.collection + " " + c.status);
    EXPECT_EQ(e.value("vorn_queue_rows", {{"collection", c.collection}, {"status", c.status}}),
              c.rows);
  }
  EXPECT_EQ(e.labelValues("vorn_queue_rows", "status"),
            (std::vector<std::string>{"done", "failed", "in_progress", "other", "pending"}));
  for (const char* coll : {"faculty", "student"}) {
    EXPECT_EQ(e.value("vorn_queue_scrape_success", {{"collection", coll}}), 1) << coll;
  }
  const double age =
      e.value("vorn_queue_oldest_claim_age_seconds", {{"collection", "faculty"}}).value_or(-1);
  EXPECT_GE(age, 40 * 60);
  EXPECT_LT(age, 40 * 60 + 120);
  EXPECT_EQ(e.value("vorn_queue_stale_claims", {{"collection", "faculty"}}), 3);
  // A claim from a clock ahead of ours is not old, nor stale.
  EXPECT_EQ(e.value("vorn_queue_oldest_claim_age_seconds", {{"collection", "student"}}), 0);
  EXPECT_EQ(e.value("vorn_queue_stale_claims", {{"collection", "student"}}), 0);
  EXPECT_EQ(e.value("monitor_active_collection", {{"collection", "student"}}), 1);
  EXPECT_EQ(e.value("monitor_active_collection", {{"collection", "faculty"}}), 0);
  EXPECT_EQ(e.labelValues("monitor_build_info", "version").size(), 1u);
  // The process figures are there; a monitor that has just started may not have used a whole
  // tick of CPU time yet.
  for (const char* name :
       {"process_resident_memory_bytes", "process_open_fds", "process_threads"}) {
    // Under Wine the count of open handles is not to be had (GetProcessHandleCount answers 0):
    // the monitor leaves that figure out rather than report 0.
    if (name == std::string_view("process_open_fds") && monitorWrapped() && !e.value(name)) {
      continue;
    }
    EXPECT_GT(e.value(name).value_or(0), 0) << name;
  }
  EXPECT_GE(e.value("process_cpu_seconds_total").value_or(-1), 0);
  // Two collections, each two aggregations and one read of its rows in progress.
  const auto next = parseExposition(m.get("/metrics").body);
  EXPECT_EQ(*next.value("monitor_db_operations_total", {{"op", "aggregate"}, {"result", "ok"}}) -
                *e.value("monitor_db_operations_total", {{"op", "aggregate"}, {"result", "ok"}}),
            4);
  EXPECT_EQ(*next.value("monitor_db_operations_total", {{"op", "find"}, {"result", "ok"}}) -
                *e.value("monitor_db_operations_total", {{"op", "find"}, {"result", "ok"}}),
            2);

  // The collection switch shows at the next scrape; so does a change of the data.
  ASSERT_EQ(m.get("/api/switch?coll=faculty").status, 200);
  mongo->insertJson("faculty", {rowJson(20, "failed")});
  const auto later = parseExposition(m.get("/metrics").body);
  EXPECT_EQ(later.value("monitor_active_collection", {{"collection", "faculty"}}), 1);
  EXPECT_EQ(later.value("vorn_queue_rows", {{"collection", "faculty"}, {"status", "failed"}}), 4);
}

TEST_F(ApiTest, MetricsPassPrometheusOwnChecker) {
  mongo->insertJson("faculty",
                    {rowJson(1, "failed"), rowJson(2, "in_progress", nowMillis() - 20 * 60'000)});
  auto& m = startMonitor();
  // Some traffic of every kind first, so that every family has samples to check.
  for (const char* target : {"/", "/api/stats", "/api/rows", "/x/../", "/%zz", "/healthz"})
    m.get(target);
  m.post("/api/retry?srNo=1");
  const auto reply = m.get("/metrics");
  ASSERT_EQ(reply.status, 200);
  const auto [status, output] = promtoolCheck(reply.body);
  EXPECT_EQ(status, 0) << output << "\n" << reply.body;
  EXPECT_EQ(output, "");
  // And the checker does fault what it should: a counter without its suffix or help.
  const auto [badStatus, badOutput] = promtoolCheck("# TYPE requests counter\nrequests 1\n");
  EXPECT_NE(badStatus, 0);
  EXPECT_NE(badOutput, "");
}

TEST_F(ApiTest, RequestsAreCountedUnderTheirRoute) {
  auto& m = startMonitor();
  const auto before = parseExposition(m.get("/metrics").body);
  struct Ask {
    std::string method, target, route, code;
  };
  const std::vector<Ask> asks = {
      {"GET", "/api/stats", "/api/stats", "200"},
      {"GET", "/api/stats-all", "/api/stats-all", "200"},
      {"HEAD", "/api/rows", "/api/rows", "200"},
      {"GET", "/api/retry?srNo=1", "/api/retry", "405"},
      {"GET", "/api/switch?coll=nope", "/api/switch", "400"},
      {"GET", "/healthz", "/healthz", "200"},
      {"GET", "/no/such/page", "/", "200"},
      {"GET", "/api/rows/", "/", "200"},
      {"GET", "/api//rows", "none", "307"},
      {"GET", "/%zz", "none", "400"},
  };
  std::map<std::string, double> bytes;
  for (const auto& a : asks) {
    auto reply = httpRequest(m.port(), a.method, a.target);
    ASSERT_TRUE(reply.ok) << a.target;
    bytes[a.route] += static_cast<double>(reply.body.size());
  }
  const auto after = parseExposition(m.get("/metrics").body);
  for (const auto& a : asks) {
    SCOPED_TRACE(a.method + " " + a.target);
    const Labels labels{{"route", a.route}, {"code", a.code}};
    EXPECT_EQ(after.value("monitor_http_requests_total", labels).value_or(0) -
                  before.value("monitor_http_requests_total", labels).value_or(0),
              static_cast<double>(std::ranges::count_if(
                  asks, [&](const Ask& o) { return o.route == a.route && o.code == a.code; })));
    EXPECT_GE(after.value("monitor_http_request_duration_seconds_count", {{"route", a.route}})
                  .value_or(0),
              1);
  }
  for (const auto& [route, n] : bytes) {
    SCOPED_TRACE(route);
    EXPECT_EQ(after.value("monitor_http_response_bytes_total", {{"route", route}}).value_or(0) -
                  before.value("monitor_http_response_bytes_total", {{"route", route}}).value_or(0),
              n);
  }
  // The scrape before was counted under its own route.
  EXPECT_GE(after.value("monitor_http_requests_total", {{"route", "/metrics"}, {"code", "200"}})
                .value_or(0),
            1);
}

TEST_F(ApiTest, ReadRoutesAnswerRequestsOfOtherSites) {
  auto& m = startMonitor();
  const std::vector<std::map<std::string, std::string>> headerSets = {
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "http://elsewhere.example:8080"}},
  };
  for (const char* target : {"/metrics", "/healthz"}) {
    for (const auto& headers : headerSets) {
      SCOPED_TRACE(std::string(target) + " " + headers.begin()->first);
      auto reply = httpRequest(m.port(), "GET", target, headers);
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.header("cache-control"), "no-store");
    }
  }
  auto health = m.get("/healthz");
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ApiTest, UnroutedPathsAddNoLabelValues) {
  auto& m = startMonitor();
  // One request of each kind first: the dashboard, a redirect to a clean path, a bad escape.
  for (const char* target : {"/", "/a/../b", "/%zz"}) ASSERT_TRUE(m.get(target).ok);
  const auto before = parseExposition(m.get("/metrics").body);
  std::mt19937 random(20261215);
  const std::string alphabet = "abcXYZ019-._~%/";
  constexpr int kRequests = 1000;
  for (int i = 0; i < kRequests; ++i) {
    std::string path = "/";
    const int length = 1 + static_cast<int>(random() % 40);
    for (int j = 0; j < length; ++j) {
      char c = alphabet[random() % alphabet.size()];
      path += c;
      // An escape of a random byte, now and then a broken one.
      if (c == '%')
        path +=
            fmt::format("{:02X}", static_cast<unsigned>(random() % 256)).substr(random() % 8 == 0);
    }
    auto reply = httpRequest(m.port(), "GET", path, {}, 10s);
    ASSERT_TRUE(reply.ok) << path;
  }
  const auto after = parseExposition(m.get("/metrics").body);
  // The same series before and after; only their values moved.
  std::set<std::string> seriesBefore, seriesAfter;
  for (const auto& [key, v] : before.samples) {
    if (key.starts_with("monitor_http_")) seriesBefore.insert(key);
  }
  for (const auto& [key, v] : after.samples) {
    if (key.starts_with("monitor_http_")) seriesAfter.insert(key);
  }
  // The scrape that took `before` is counted after it: its own series may be new.
  std::erase_if(seriesAfter, [](const std::string& key) {
    return key.find("route=\"/metrics\"") != std::string::npos;
  });
  std::erase_if(seriesBefore, [](const std::string& key) {
    return key.find("route=\"/metrics\"") != std::string::npos;
  });
  EXPECT_EQ(seriesAfter, seriesBefore);
  EXPECT_EQ(after.labelValues("monitor_http_requests_total", "route"),
            (std::vector<std::string>{"/", "/metrics", "none"}));
  double counted = 0;
  for (const char* route : {"/", "none"}) {
    for (const char* code : {"200", "307", "400"}) {
      const Labels labels{{"route", route}, {"code", code}};
      counted += after.value("monitor_http_requests_total", labels).value_or(0) -
                 before.value("monitor_http_requests_total", labels).value_or(0);
    }
  }
  EXPECT_EQ(counted, kRequests);
}

TEST(MetricsOutage, MetricsAnswerWithoutTheDatabaseAndRecover) {
  TestDatabase db;
  {
    Mongo mongo(db.uri());
    mongo.insertJson("faculty", {rowJson(1, "failed"), rowJson(2, "done")});
  }
  MonitorProcess m(db.uri(), {});
  ASSERT_TRUE(m.waitReady()) << m.log();
  ASSERT_EQ(m.get("/healthz").status, 200);

  db.stop();
  auto timed = [&m](const std::string& target,
                    const std::map<std::string, std::string>& headers = {}) {
    return std::async(std::launch::async, [&m, target, headers] {
      auto t0 = std::chrono::steady_clock::now();
      auto r = httpRequest(m.port(), "GET", target, headers, 40s);
      return std::make_pair(r, std::chrono::steady_clock::now() - t0);
    });
  };
  auto metrics = timed("/metrics");
  // Prometheus says how long it waits; the scrape gives up on the database before that.
  auto prometheusScrape = timed("/metrics", {{"X-Prometheus-Scrape-Timeout-Seconds", "4"}});
  auto health = timed("/healthz");

  auto [h, healthTook] = health.get();
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.header("cache-control"), "no-store");
  EXPECT_GT(h.body.size(), 1u);
  EXPECT_EQ(h.body.find('\n'), h.body.size() - 1) << h.body;
  // Two seconds for the ping, and a little more for a wait for a server that was under way.
  EXPECT_LE(healthTook, 4s);

  for (auto* scrape : {&metrics, &prometheusScrape}) {
    auto [reply, took] = scrape->get();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 200);
    EXPECT_LE(took, scrape == &metrics ? 17s : 4s);
    const auto e = parseExposition(reply.body);
    EXPECT_TRUE(e.errors.empty());
    for (const char* coll : {"faculty", "student"}) {
      EXPECT_EQ(e.value("vorn_queue_scrape_success", {{"collection", coll}}), 0) << coll;
    }
    EXPECT_TRUE(e.labelValues("vorn_queue_rows", "collection").empty()) << reply.body;
    EXPECT_TRUE(e.value("monitor_http_requests_total", {{"route", "/healthz"}, {"code", "200"}})
                    .has_value());
    EXPECT_GT(e.value("monitor_db_operations_total", {{"op", "aggregate"}, {"result", "error"}})
                  .value_or(0),
              0);
    EXPECT_TRUE(e.value("process_threads").has_value());
  }
  EXPECT_TRUE(m.process().running());

  db.start();
  auto deadline = std::chrono::steady_clock::now() + 40s;
  HttpReply healthAfter;
  while (std::chrono::steady_clock::now() < deadline) {
    healthAfter = httpRequest(m.port(), "GET", "/healthz", {}, 10s);
    if (healthAfter.status == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(healthAfter.status, 200) << healthAfter.body;
  EXPECT_EQ(healthAfter.body, "ok\n");
  const auto e = parseExposition(m.get("/metrics").body);
  for (const char* coll : {"faculty", "student"}) {
    EXPECT_EQ(e.value("vorn_queue_scrape_success", {{"collection", coll}}), 1) << coll;
  }
  EXPECT_EQ(e.value("vorn_queue_rows", {{"collection", "faculty"}, {"status", "failed"}}), 1);
  EXPECT_EQ(e.value("vorn_queue_rows", {{"collection", "faculty"}, {"status", "done"}}), 1);
}

}  // namespace
