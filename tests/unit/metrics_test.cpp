/*
 * Checks the names given to routes and the metrics text that renderMetrics() builds. The route
 * tests look paths up in the table of a test app. The metrics tests record events through free
 * functions, render the text, and read series back by name and labels with parseExposition(). What
 * is recorded belongs to the process and outlives a test, so counters are compared as differences
 * between two renderings, or under route names that one test keeps to itself. Queue samples and
 * the active collection are passed in with each call.
 */
#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "exposition.hpp"
#include "test_app.hpp"

namespace monitor {
namespace {

using testing_support::parseExposition;

// The match is exact: a trailing slash, another letter case, a further segment or a shorter prefix
// all fall back to "/". An unknown path therefore adds no label value of its own, however many
// different paths are asked for.
TEST(RouteName, RoutedPathsNameThemselvesEveryOtherOneTheDashboard) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/api/rows", "/api/rows"},
      {"/api/stats", "/api/stats"},
      {"/api/stats-all", "/api/stats-all"},
      {"/api/retry", "/api/retry"},
      {"/api/reclaim", "/api/reclaim"},
      {"/api/switch", "/api/switch"},
      {"/metrics", "/metrics"},
      {"/healthz", "/healthz"},
      {"/metrics/", "/"},
      {"/METRICS", "/"},
      {"/healthz/x", "/"},
      {"/api/rows/", "/"},
      {"/api", "/"},
      {"/index.html", "/"},
      {"/a b\"c", "/"},
  };
  auto app = makeTestApp();
  ASSERT_TRUE(app);
  // The table is built from the app, which is declared before it and so is destroyed after it.
  const Routes table = routes(*app);
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(table.routeName(path), want);
    // The label names the route that serves the path.
    EXPECT_EQ(&table.route(path), &table.route(table.routeName(path)));
  }
}

// Health checks and scrapes run on threads of their own, so that a queue of requests waiting
// for the database cannot eat their deadlines; every other path waits with the rest.
TEST(RouteName, OnlyTheHealthCheckAndTheScrapeAreProbes) {
  // The lookup takes a bare path. "/metrics?x" is not cut at the question mark, so it counts as an
  // unknown path and not as a scrape; "" is an ordinary path too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/healthz", true},    {"/metrics", true},        {"/", false},          {"/api/rows", false},
      {"/api/stats", false}, {"/api/stats-all", false}, {"/api/retry", false}, {"/healthz/", false},
      {"/METRICS", false},   {"/metrics?x", false},     {"", false},
  };
  auto app = makeTestApp();
  ASSERT_TRUE(app);
  const Routes table = routes(*app);
  for (const auto& [path, probe] : cases) {
    SCOPED_TRACE(path);
    const AccessClass access = table.route(path).access;
    // Two access classes stand for a probe here, Open and Probe. A route moved to either of them
    // changes the answer for its path.
    EXPECT_EQ(access == AccessClass::Open || access == AccessClass::Probe, probe);
  }
}

// Records four requests under made-up routes and checks the count, the bytes and the duration
// histogram they leave behind.
TEST(Metrics, RequestsAreCountedByRouteAndCode) {
  const auto before = parseExposition(renderMetrics({}, "faculty"));
  auto count = [](const testing_support::Exposition& e, const std::string& route,
                  const std::string& code) {
    // A route and code pair not seen yet has no series. Reading that as 0 lets the first rendering
    // be subtracted like any other.
    return e.value("monitor_http_requests_total", {{"route", route}, {"code", code}}).value_or(0);
  };
  auto bucket = [](const testing_support::Exposition& e, const std::string& route,
                   const std::string& le) {
    // Here too a missing series reads as 0, so an expected 0 below holds both for an empty bucket
    // and for one that is not there.
    return e.value("monitor_http_request_duration_seconds_bucket", {{"route", route}, {"le", le}})
        .value_or(0);
  };
  auto bytes = [](const testing_support::Exposition& e, const std::string& route) {
    return e.value("monitor_http_response_bytes_total", {{"route", route}}).value_or(0);
  };
  // The three requests of "/unit-a" differ in duration and size, so their sums show whether one
  // was dropped or counted twice: 3 ms + 30 ms + 12 s, and 100 + 50 + 7 bytes.
  observeRequest("/unit-a", 200, std::chrono::milliseconds(3), 100);
  observeRequest("/unit-a", 200, std::chrono::milliseconds(30), 50);
  observeRequest("/unit-a", 500, std::chrono::seconds(12), 7);
  observeRequest("/unit-b", 404, std::chrono::microseconds(200), 0);
  const auto after = parseExposition(renderMetrics({}, "faculty"));
  // The streamed text is evaluated only when the assertion fails, so front() is not called on an
  // empty list.
  ASSERT_TRUE(after.errors.empty()) << after.errors.front();

  struct Case {
    std::string route, code;
    double added;
  };
  // The last row expects no change: a 404 on "/unit-b" must not show up under its code 200,
  // although "/unit-a" had that code twice.
  for (const auto& c : std::vector<Case>{{"/unit-a", "200", 2},
                                         {"/unit-a", "500", 1},
                                         {"/unit-b", "404", 1},
                                         {"/unit-b", "200", 0}}) {
    SCOPED_TRACE(c.route + " " + c.code);
    EXPECT_EQ(count(after, c.route, c.code) - count(before, c.route, c.code), c.added);
  }
  // The byte counter is looked up by route alone, so the 7 bytes of the failed request count with
  // the 150 of the two good ones.
  EXPECT_EQ(bytes(after, "/unit-a") - bytes(before, "/unit-a"), 157);
  // Buckets are cumulative: 3 ms lies under 5 ms, 30 ms under 50 ms, 12 s under 15 s only.
  struct BucketCase {
    std::string le;
    double count;
  };
  // These counts are compared as they stand, without taking off the first rendering. They hold as
  // long as nothing else in the process records requests under "/unit-a".
  for (const auto& c : std::vector<BucketCase>{{"0.001", 0},
                                               {"0.0025", 0},
                                               {"0.005", 1},
                                               {"0.025", 1},
                                               {"0.05", 2},
                                               {"10", 2},
                                               {"15", 3},
                                               {"+Inf", 3}}) {
    SCOPED_TRACE(c.le);
    EXPECT_EQ(bucket(after, "/unit-a", c.le), c.count);
  }
  // 200 microseconds are 0.0002 s, which lies under the 0.001 s bound.
  EXPECT_EQ(bucket(after, "/unit-b", "0.001"), 1);
  // The sum is in seconds: 0.003 + 0.030 + 12 = 12.033. The small tolerance absorbs the rounding
  // of binary fractions; the count below is a whole number and is compared exactly.
  EXPECT_NEAR(*after.value("monitor_http_request_duration_seconds_sum", {{"route", "/unit-a"}}),
              12.033, 1e-9);
  EXPECT_EQ(*after.value("monitor_http_request_duration_seconds_count", {{"route", "/unit-a"}}), 3);
}

// Counts database operations by name and outcome, as differences, since other tests in the same
// process may have run operations already.
TEST(Metrics, DatabaseOperationsAreCountedByResult) {
  const auto before = parseExposition(renderMetrics({}, "faculty"));
  // Every operation's series is there before its first use.
  for (const char* op : {"find", "aggregate", "update", "ping"}) {
    for (const char* result : {"ok", "error"}) {
      SCOPED_TRACE(std::string(op) + " " + result);
      EXPECT_TRUE(before.value("monitor_db_operations_total", {{"op", op}, {"result", result}})
                      .has_value());
    }
  }
  countDbOperation("find", true);
  countDbOperation("find", true);
  countDbOperation("update", false);
  const auto after = parseExposition(renderMetrics({}, "faculty"));
  // Reads both renderings without a default, relying on the series being present before first use,
  // as the loop above checks.
  auto delta = [&](const char* op, const char* result) {
    return *after.value("monitor_db_operations_total", {{"op", op}, {"result", result}}) -
           *before.value("monitor_db_operations_total", {{"op", op}, {"result", result}});
  };
  EXPECT_EQ(delta("find", "ok"), 2);
  EXPECT_EQ(delta("find", "error"), 0);
  EXPECT_EQ(delta("update", "error"), 1);
  EXPECT_EQ(delta("update", "ok"), 0);
  // An operation that was not recorded stays where it was, so the op label really separates the
  // counters.
  EXPECT_EQ(delta("aggregate", "ok"), 0);
}

TEST(Metrics, QueueSamplesAndTheActiveCollection) {
  // One collection that was read and one that was not. The five row counts all differ, so a figure
  // written under the wrong status would be noticed.
  QueueSample faculty{
      .collection = "faculty",
      .ok = true,
      .rows = {{"pending", 4}, {"in_progress", 2}, {"done", 9}, {"failed", 3}, {"other", 1}},
      .oldestClaimAgeSeconds = 1234.5,
      .staleClaims = 1};
  QueueSample student{.collection = "student",
                      .ok = false,
                      .rows = {},
                      .oldestClaimAgeSeconds = 0,
                      .staleClaims = 0};

  // The active collection to render with, and the full set of series its gauge must then show.
  struct Case {
    std::string active;
    std::map<std::string, double> activeSeries;
  };
  // The request families show once they hold a sample.
  observeRequest("/unit-c", 200, std::chrono::milliseconds(1), 1);
  // "other" has no sample, yet it gets a series of value 1 beside the two sampled collections at
  // 0. Exactly one series is 1 in each case.
  const std::vector<Case> cases = {
      {"faculty", {{"faculty", 1}, {"student", 0}}},
      {"student", {{"faculty", 0}, {"student", 1}}},
      {"other", {{"faculty", 0}, {"student", 0}, {"other", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    const std::string text = renderMetrics({faculty, student}, c.active);
    const auto e = parseExposition(text);
    ASSERT_TRUE(e.errors.empty()) << e.errors.front();
    // Comparing the number of series catches a surplus one, which the loop below would not look
    // for.
    EXPECT_EQ(e.labelValues("monitor_active_collection", "collection").size(),
              c.activeSeries.size());
    for (const auto& [name, v] : c.activeSeries) {
      // An optional is compared with a number, so a missing series fails even where 0 is expected.
      EXPECT_EQ(e.value("monitor_active_collection", {{"collection", name}}), v) << name;
    }
    for (const auto& [status, n] : faculty.rows) {
      EXPECT_EQ(e.value("vorn_queue_rows", {{"collection", "faculty"}, {"status", status}}), n)
          << status;
    }
    EXPECT_EQ(e.value("vorn_queue_scrape_success", {{"collection", "faculty"}}), 1);
    EXPECT_EQ(e.value("vorn_queue_oldest_claim_age_seconds", {{"collection", "faculty"}}), 1234.5);
    EXPECT_EQ(e.value("vorn_queue_stale_claims", {{"collection", "faculty"}}), 1);
    // A collection that could not be read says so, and shows no figures rather than zeros.
    EXPECT_EQ(e.value("vorn_queue_scrape_success", {{"collection", "student"}}), 0);
    // The list of labels proves that no status of "student" has a row figure, without asking for
    // each status in turn.
    EXPECT_EQ(e.labelValues("vorn_queue_rows", "collection"), std::vector<std::string>{"faculty"});
    EXPECT_FALSE(
        e.value("vorn_queue_oldest_claim_age_seconds", {{"collection", "student"}}).has_value());
    EXPECT_FALSE(e.value("vorn_queue_stale_claims", {{"collection", "student"}}).has_value());
    // Every family is typed.
    for (const char* family :
         {"# TYPE vorn_queue_rows gauge", "# TYPE vorn_queue_scrape_success gauge",
          "# TYPE monitor_http_requests_total counter",
          "# TYPE monitor_http_request_duration_seconds histogram",
          "# TYPE process_cpu_seconds_total counter", "# TYPE monitor_build_info gauge"}) {
      EXPECT_NE(text.find(family), std::string::npos) << family;
    }
  }
}

// The figures vary from run to run, so they are held against lower bounds that a running process
// meets.
TEST(Metrics, ProcessFiguresAreThoseOfThisProcess) {
  const auto e = parseExposition(renderMetrics({}, "faculty"));
  ASSERT_TRUE(e.value("process_threads").has_value());
  EXPECT_GE(*e.value("process_threads"), 1);
  // A test process holds at least its three standard streams, and some megabytes of memory.
  EXPECT_GE(*e.value("process_open_fds"), 3);
  // 1 << 20 is 1,048,576 bytes. A figure given in kilobytes by mistake would most likely fall
  // below it.
  EXPECT_GT(*e.value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_EQ(e.labelValues("monitor_build_info", "version").size(), 1u);
}

// Compares the growth of the rendered CPU figure with that of std::clock() over the same stretch
// of work.
TEST(Metrics, ProcessCpuTimeGrowsAsTheProcessComputes) {
  // EXPECT_TRUE is used because ASSERT_TRUE returns without a value, which does not compile in a
  // lambda that returns a number.
  auto cpuSeconds = [] {
    const auto v = parseExposition(renderMetrics({}, "faculty")).value("process_cpu_seconds_total");
    EXPECT_TRUE(v.has_value());
    return v.value_or(0);
  };
  // std::clock is this process's CPU time too, by another road: the two must grow alike.
  const std::clock_t clockBefore = std::clock();
  const double before = cpuSeconds();
  // volatile makes each addition a real load and store, so the compiler cannot remove the inner
  // loop.
  volatile uint64_t sink = 0;
  // The loop runs until a quarter of a second of CPU time is used, not of wall time, so a busy
  // machine makes it last longer without changing what is measured.
  while (std::clock() - clockBefore < CLOCKS_PER_SEC / 4) {
    for (int i = 0; i < 100'000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  // The clock is read before the first rendering and after the second one, so its stretch encloses
  // the rendered one and includes the cost of rendering.
  const double after = cpuSeconds();
  const double spent = static_cast<double>(std::clock() - clockBefore) / CLOCKS_PER_SEC;
  ASSERT_GE(spent, 0.25);
  // The system counts in ticks of 10 ms: a few of them either way.
  EXPECT_NEAR(after - before, spent, 0.04);
}

}  // namespace
}  // namespace monitor
