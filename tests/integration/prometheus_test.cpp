// A real Prometheus server, started here on loopback with its storage in a temporary directory,
// scrapes the monitor every second: what it stores follows the database, through an outage too.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "fixtures.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The full path of a program found on PATH, or nothing.
std::optional<std::string> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR))
      return candidate;
  }
  return std::nullopt;
}

std::string urlEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class PrometheusServer {
 public:
  PrometheusServer(const std::string& program, int targetPort) : port_(freePort()) {
    const std::string config = dir_.path() + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "  evaluation_interval: 1s\n"
                             "scrape_configs:\n"
                             "  - job_name: monitor\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << targetPort << "']\n";
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .program = program,
        .args = {"--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        .stderrPath = dir_.path() + "/prometheus.log",
    });
  }
  ~PrometheusServer() {
    // Asked to stop first, so that it closes its storage before the directory goes.
    if (process_->running()) {
      process_->signal(SIGTERM);
      process_->waitExit(20s);
    }
  }

  // Waits until the server says it is ready to serve queries.
  bool waitReady(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      if (httpRequest(port_, "GET", "/-/ready", {}, 5s).status == 200) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The value of an instant query that yields one sample (as the API writes it, e.g. "3"), or
  // nothing when it yields none.
  std::optional<std::string> query(const std::string& expr) {
    auto reply = httpRequest(port_, "GET", "/api/v1/query?query=" + urlEscape(expr), {}, 10s);
    lastReply_ = reply.body;
    if (reply.status != 200) return std::nullopt;
    auto value = reply.body.find("\"value\":[");
    if (value == std::string::npos) return std::nullopt;
    auto open = reply.body.find(",\"", value);
    auto close = reply.body.find('"', open + 2);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    return reply.body.substr(open + 2, close - open - 2);
  }

  // Asks again every 250 ms until the query's value is `want` (nothing: no sample) or `timeout`
  // passes; returns the last value seen.
  std::optional<std::string> waitFor(const std::string& expr,
                                     const std::optional<std::string>& want,
                                     std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> got = query(expr);
    while (got != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      got = query(expr);
    }
    return got;
  }

  std::string log() const { return process_->stderrText() + "\nlast reply: " + lastReply_; }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
  std::string lastReply_;
};

std::vector<std::string> failedRows(int from, int n) {
  std::vector<std::string> docs;
  for (int i = from; i < from + n; ++i) {
    docs.push_back("{\"_id\":" + std::to_string(i) + ",\"srNo\":" + std::to_string(i) +
                   ",\"status\":\"failed\"}");
  }
  return docs;
}

TEST(Prometheus, ScrapesFollowTheQueueThroughAnOutage) {
  const auto program = onPath("prometheus");
  ASSERT_TRUE(program) << "prometheus is not installed: ./scripts/setup.sh installs it";
  TestDatabase db;
  Mongo mongo(db.uri());
  mongo.insertJson("faculty", failedRows(1, 3));
  mongo.insertJson("faculty", {R"({"_id":100,"srNo":100,"status":"done"})"});
  MonitorProcess m(db.uri(), {});
  ASSERT_TRUE(m.waitReady()) << m.log();
  PrometheusServer prometheus(*program, m.port());
  ASSERT_TRUE(prometheus.waitReady(60s)) << prometheus.log();

  const std::string failed = R"(vorn_queue_rows{collection="faculty",status="failed"})";
  EXPECT_EQ(prometheus.waitFor(failed, "3", 60s), "3") << prometheus.log();
  EXPECT_EQ(prometheus.query(R"(up{job="monitor"})"), "1") << prometheus.log();
  EXPECT_EQ(prometheus.query(R"(vorn_queue_rows{collection="faculty",status="done"})"), "1");
  EXPECT_EQ(prometheus.query(R"(monitor_active_collection{collection="faculty"})"), "1");
  // Its own scrapes are counted under their route.
  EXPECT_EQ(prometheus.waitFor(
                R"(monitor_http_requests_total{route="/metrics",code="200"} > bool 0)", "1", 30s),
            "1");

  // The next scrape follows a change of the data.
  mongo.insertJson("faculty", failedRows(4, 2));
  EXPECT_EQ(prometheus.waitFor(failed, "5", 30s), "5") << prometheus.log();

  // Without the database the monitor still answers each scrape in time: the target stays up and
  // says that the collection could not be counted, and the counts go stale rather than to zero.
  db.stop();
  EXPECT_EQ(prometheus.waitFor(R"(vorn_queue_scrape_success{collection="faculty"})", "0", 60s), "0")
      << prometheus.log();
  EXPECT_EQ(prometheus.query(R"(up{job="monitor"})"), "1") << prometheus.log();
  EXPECT_EQ(prometheus.waitFor(failed, std::nullopt, 30s), std::nullopt) << prometheus.log();

  db.start();
  EXPECT_EQ(prometheus.waitFor(R"(vorn_queue_scrape_success{collection="faculty"})", "1", 60s), "1")
      << prometheus.log();
  EXPECT_EQ(prometheus.waitFor(failed, "5", 30s), "5") << prometheus.log();
}

}  // namespace
