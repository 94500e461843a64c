#include "base/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/os.hpp"

#ifndef MONITOR_VERSION
// Used when the build defines no version; it ends up as the label of monitor_build_info.
#define MONITOR_VERSION "unknown"
#endif

namespace monitor {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// From a dashboard's quick counts (a few ms) to a read that runs into the 15 s deadline.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15};

// The process-wide families. The registry and its families are thread-safe.
struct Families {
  // Must stay the first member: members are initialized in order of declaration, and each family
  // below is registered in it and owned by it, the references merely pointing there.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("monitor_http_requests_total")
          .Help("HTTP requests answered, by route and status code.")
          .Register(registry);
  prometheus::Family<prometheus::Histogram>& duration =
      prometheus::BuildHistogram()
          .Name("monitor_http_request_duration_seconds")
          .Help("Time from a request having been read to its reply being ready to send, by route.")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& responseBytes =
      prometheus::BuildCounter()
          .Name("monitor_http_response_bytes_total")
          .Help("Bytes of reply bodies sent, as sent (compressed where they were), by route.")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& dbOperations =
      prometheus::BuildCounter()
          .Name("monitor_db_operations_total")
          .Help("Database operations, by operation and result.")
          .Register(registry);

  prometheus::Family<prometheus::Counter>& rowsReads =
      prometheus::BuildCounter()
          .Name("monitor_rows_reads_total")
          .Help("Reads of all rows of a collection, each shared by the requests waiting for it.")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& rowsReadRequests =
      prometheus::BuildCounter()
          .Name("monitor_rows_read_requests_total")
          .Help(
              "Requests answered from a read of all rows (over monitor_rows_reads_total: the "
              "requests one read served).")
          .Register(registry);
  prometheus::Counter& rowsReadsCount = rowsReads.Add({});
  prometheus::Family<prometheus::Counter>& liveReads =
      prometheus::BuildCounter()
          .Name("monitor_live_reads_total")
          .Help(
              "Reads made by the live feed for its subscribers, at most one per interval and one "
              "after each action, whatever the number of subscribers.")
          .Register(registry);
  prometheus::Counter& liveReadsCount = liveReads.Add({});
  prometheus::Counter& rowsReadRequestsCount = rowsReadRequests.Add({});
  prometheus::Family<prometheus::Counter>& actions =
      prometheus::BuildCounter()
          .Name("monitor_actions_total")
          .Help("Retries, reclaims and switches, by action and outcome (ok or error).")
          .Register(registry);

  Families() {
    // Every operation's series exists from the start, so that rates over them begin at zero.
    for (const char* op : {"find", "aggregate", "update", "ping"}) {
      for (const char* result : {"ok", "error"}) dbOperations.Add({{"op", op}, {"result", result}});
    }
    for (const char* action : {"retry", "reclaim", "switch"}) {
      for (const char* outcome : {"ok", "error"})
        actions.Add({{"action", action}, {"outcome", outcome}});
    }
  }
};

// The first caller builds the families; initialization of a function-local static is thread-safe,
// so a first request and a first scrape may arrive together.
Families& families() {
  static Families f;
  return f;
}

ClientMetric gaugeValue(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// `type` decides which value of each metric the serializer reads: a family passed as Counter needs
// counter.value filled in, not the gauge.value that gaugeValue sets.
MetricFamily gaugeFamily(std::string name, std::string help, std::vector<ClientMetric> metrics,
                         MetricType type = MetricType::Gauge) {
  return MetricFamily{std::move(name), std::move(help), type, std::move(metrics)};
}

}  // namespace

// Add returns the existing series for labels it has seen and creates one otherwise. Each distinct
// route therefore adds series that stay in the registry, so `route` should come from a small fixed
// set, not from raw request paths.
void observeRequest(std::string_view route, int status, std::chrono::duration<double> took,
                    uint64_t bodyBytes) {
  auto& f = families();
  const prometheus::Labels byRoute{{"route", std::string(route)}};
  f.requests.Add({{"route", std::string(route)}, {"code", std::to_string(status)}}).Increment();
  // The bucket boundaries take effect only when the route's series is first created.
  f.duration.Add(byRoute, kDurationBuckets).Observe(took.count());
  f.responseBytes.Add(byRoute).Increment(static_cast<double>(bodyBytes));
}

// The pairs created in the Families constructor start at 0; an `op` not listed there still works,
// but its series appears only with its first count.
void countDbOperation(std::string_view op, bool ok) {
  families()
      .dbOperations.Add({{"op", std::string(op)}, {"result", ok ? "ok" : "error"}})
      .Increment();
}

void countAction(std::string_view action, bool ok) {
  families()
      .actions.Add({{"action", std::string(action)}, {"outcome", ok ? "ok" : "error"}})
      .Increment();
}

// To be called once per finished read, not once per request: a read shared by three requests adds
// 1 to the first counter and 3 to the second.
void countRowsRead(uint64_t requestsServed) {
  Families& f = families();
  f.rowsReadsCount.Increment();
  f.rowsReadRequestsCount.Increment(static_cast<double>(requestsServed));
}

void countLiveRead() {
  families().liveReadsCount.Increment();
}

std::string renderMetrics(const std::vector<QueueSample>& queues, std::string_view active,
                          uint64_t deltaBytes, const LiveFigures& live) {
  std::vector<MetricFamily> out = families().registry.Collect();

  std::vector<ClientMetric> rows, success, oldest, stale;
  for (const auto& q : queues) {
    success.push_back(gaugeValue({{"collection", q.collection}}, q.ok ? 1 : 0));
    if (!q.ok) continue;
    for (auto status : kQueueStatusLabels) {
      auto it = q.rows.find(status);
      rows.push_back(gaugeValue({{"collection", q.collection}, {"status", std::string(status)}},
                                it == q.rows.end() ? 0 : static_cast<double>(it->second)));
    }
    oldest.push_back(gaugeValue({{"collection", q.collection}}, q.oldestClaimAgeSeconds));
    stale.push_back(gaugeValue({{"collection", q.collection}}, static_cast<double>(q.staleClaims)));
  }
  out.push_back(gaugeFamily(
      "vorn_queue_rows", "Rows of the queue by collection and status, as counted at this scrape.",
      std::move(rows)));
  out.push_back(
      gaugeFamily("vorn_queue_scrape_success",
                  "1 when the collection was counted at this scrape, 0 when it could not be.",
                  std::move(success)));
  out.push_back(gaugeFamily("vorn_queue_oldest_claim_age_seconds",
                            "Age of the oldest claim among rows in progress (0 when none is).",
                            std::move(oldest)));
  out.push_back(gaugeFamily(
      "vorn_queue_stale_claims",
      fmt::format("Rows in progress claimed more than {} minutes ago.", kStaleClaimMinutes),
      std::move(stale)));

  std::vector<ClientMetric> activeMetrics;
  bool listed = false;
  for (const auto& c : kCollections) {
    const std::string_view name = c.name;
    listed = listed || name == active;
    activeMetrics.push_back(
        gaugeValue({{"collection", std::string(name)}}, name == active ? 1 : 0));
  }
  // A collection named at start-up that is none of kCollections is still the active one.
  if (!listed) activeMetrics.push_back(gaugeValue({{"collection", std::string(active)}}, 1));
  out.push_back(gaugeFamily("monitor_active_collection",
                            "1 for the active collection, 0 for the others.",
                            std::move(activeMetrics)));
  out.push_back(
      gaugeFamily("monitor_row_delta_bytes",
                  "Memory kept to answer row deltas (row hashes of recent reads), in bytes.",
                  {gaugeValue({}, static_cast<double>(deltaBytes))}));
  out.push_back(gaugeFamily("monitor_live_subscribers",
                            "Streams of the live feed open now (one per browser, or per tab where "
                            "a browser cannot share one).",
                            {gaugeValue({}, static_cast<double>(live.subscribers))}));
  out.push_back(gaugeFamily("monitor_live_queued_bytes",
                            "Event bytes queued for subscribers of the live feed, not yet sent.",
                            {gaugeValue({}, static_cast<double>(live.queuedBytes))}));
  out.push_back(gaugeFamily("monitor_live_interval_seconds",
                            "The live feed's interval: while anyone subscribes, "
                            "monitor_live_reads_total grows by about one per interval.",
                            {gaugeValue({}, live.intervalSeconds)}));
  out.push_back(gaugeFamily("monitor_build_info",
                            "Always 1; the version of this build is its label.",
                            {gaugeValue({{"version", MONITOR_VERSION}}, 1)}));

  if (auto p = os::processFigures()) {
    ClientMetric cpu;
    cpu.counter.value = p->cpuSeconds;
    out.push_back(gaugeFamily("process_cpu_seconds_total",
                              "User and system CPU time spent, in seconds.", {cpu},
                              MetricType::Counter));
    out.push_back(gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                              {gaugeValue({}, p->residentBytes)}));
    if (p->openFds) {
      out.push_back(gaugeFamily("process_open_fds", "Open file descriptors (handles on Windows).",
                                {gaugeValue({}, *p->openFds)}));
    }
    out.push_back(
        gaugeFamily("process_threads", "Threads of the process.", {gaugeValue({}, p->threads)}));
  }
  return prometheus::TextSerializer().Serialize(out);
}

}  // namespace monitor
