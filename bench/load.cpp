// A load of simulated dashboards on a running monitor. Each dashboard behaves like the page: every
// interval it sends GET /api/stats-all, /api/stats and /api/rows at once, on keep-alive
// connections of its own (at most six, as a browser keeps per host; a request waits for a free
// one), and does not wait for a slow poll before starting the next. Dashboards start at staggered
// moments within the first interval, as pages opened by different people would.
//
//   load_client --port P [--host 127.0.0.1] [--clients 50] [--duration 60] [--interval 3]
//               [--pid MONITOR_PID] [--accept-encoding TEXT]
//
// Every reply must be 200 with a body of the expected shape; anything else counts as an error.
// Prints markdown tables on stdout: per endpoint the requests, errors and latency (from the moment
// the poll asked for it to the last byte, so waiting for a connection counts), and, given --pid,
// the monitor's CPU share and peak resident memory over the run. Loopback use only; the run ends at
// the latest 30 s after --duration, whatever the server does.

// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> kTargets = {"/api/stats-all", "/api/stats", "/api/rows"};
constexpr size_t kMaxConnections = 6;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kDrainLimit = std::chrono::seconds(30);

[[noreturn]] void die(std::string_view message) {
  std::fprintf(stderr, "load_client: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(2);
}

struct EndpointTally {
  std::vector<double> latencies;  // seconds, successful requests only
  int64_t errors = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> errorKinds;
};

struct Run {
  asio::io_context io;
  tcp::endpoint server;
  std::string host;
  std::string acceptEncoding;
  Clock::time_point stopIssuing;
  std::array<EndpointTally, kTargets.size()> tally;
  int64_t inFlight = 0;
  int64_t maxInFlight = 0;
  int64_t skippedPolls = 0;
  int64_t maxThreads = 0;  // the monitor's, sampled every second

  void fail(size_t endpoint, std::string kind) {
    ++tally[endpoint].errors;
    ++tally[endpoint].errorKinds[std::move(kind)];
  }
};

// The reply's shape, enough to tell a real answer from an error page or a cut-off body.
bool plausibleBody(size_t endpoint, const std::string& body, bool encoded) {
  if (body.empty() || (!encoded && body.back() != '\n')) return false;
  if (encoded) return true;
  switch (endpoint) {
    case 0:
      return body.starts_with("{\"active\":");
    case 1:
      return body.starts_with("{\"total\":");
    default:
      return body.starts_with("[{") || body == "null\n";
  }
}

class Dashboard;

// One keep-alive connection of a dashboard, serving one request at a time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Run& run, Dashboard& owner) : run_(run), owner_(owner), stream_(run.io) {}

  void start(size_t endpoint, Clock::time_point asked);

 private:
  void send();
  void finish(bool ok, std::string kind, bool keep);

  Run& run_;
  Dashboard& owner_;
  beast::tcp_stream stream_;
  bool connected_ = false;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  std::optional<http::response_parser<http::string_body>> parser_;
  size_t endpoint_ = 0;
  Clock::time_point asked_;
};

class Dashboard {
 public:
  Dashboard(Run& run, Clock::duration interval, Clock::time_point first)
      : run_(run), interval_(interval), timer_(run.io), next_(first) {}

  void start() { arm(); }

  // A connection is done with its request; `keep` says whether it can carry another.
  void released(const std::shared_ptr<Connection>& c, bool keep) {
    if (!keep) --open_;
    if (waiting_.empty()) {
      if (keep) idle_.push_back(c);
      return;
    }
    auto [endpoint, asked] = waiting_.front();
    waiting_.pop_front();
    if (keep) {
      c->start(endpoint, asked);
    } else {
      ++open_;
      std::make_shared<Connection>(run_, *this)->start(endpoint, asked);
    }
  }

 private:
  void arm() {
    timer_.expires_at(next_);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      const auto now = Clock::now();
      if (now >= run_.stopIssuing) return;
      poll(now);
      // Like setInterval: the next poll is due one interval after the last one was due, whether or
      // not this one has finished; polls that fell due while the loop was held up are dropped.
      next_ += interval_;
      while (next_ <= Clock::now()) {
        next_ += interval_;
        ++run_.skippedPolls;
      }
      arm();
    });
  }

  void poll(Clock::time_point now) {
    for (size_t e = 0; e < kTargets.size(); ++e) {
      ++run_.inFlight;  // from the moment it is asked for, waiting for a connection included
      run_.maxInFlight = std::max(run_.maxInFlight, run_.inFlight);
      if (!idle_.empty()) {
        auto c = idle_.back();
        idle_.pop_back();
        c->start(e, now);
      } else if (open_ < kMaxConnections) {
        ++open_;
        std::make_shared<Connection>(run_, *this)->start(e, now);
      } else {
        waiting_.emplace_back(e, now);
      }
    }
  }

  Run& run_;
  Clock::duration interval_;
  asio::steady_timer timer_;
  Clock::time_point next_;
  std::vector<std::shared_ptr<Connection>> idle_;
  size_t open_ = 0;
  std::deque<std::pair<size_t, Clock::time_point>> waiting_;
};

void Connection::start(size_t endpoint, Clock::time_point asked) {
  endpoint_ = endpoint;
  asked_ = asked;
  request_ = {};
  request_.version(11);
  request_.method(http::verb::get);
  request_.target(std::string(kTargets[endpoint]));
  request_.set(http::field::host, run_.host);
  request_.set(http::field::accept, "application/json");
  if (!run_.acceptEncoding.empty()) request_.set(http::field::accept_encoding, run_.acceptEncoding);
  request_.keep_alive(true);
  stream_.expires_after(kRequestTimeout);
  if (connected_) return send();
  stream_.async_connect(run_.server, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->finish(false, "connect: " + ec.message(), false);
    self->connected_ = true;
    self->send();
  });
}

void Connection::send() {
  parser_.emplace();
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::async_write(stream_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->finish(false, "write: " + ec.message(), false);
    http::async_read(
        self->stream_, self->buffer_, *self->parser_, [self](beast::error_code ec, size_t) {
          if (ec) return self->finish(false, "read: " + ec.message(), false);
          const auto& res = self->parser_->get();
          const bool encoded = res.find(http::field::content_encoding) != res.end();
          if (res.result_int() != 200) {
            std::string_view text = res.body();
            text = text.substr(0, std::min(text.find('\n'), size_t{100}));
            return self->finish(false, fmt::format("status {}: {}", res.result_int(), text),
                                res.keep_alive());
          }
          if (!plausibleBody(self->endpoint_, res.body(), encoded)) {
            return self->finish(false, "unexpected body", res.keep_alive());
          }
          self->run_.tally[self->endpoint_].bytes += static_cast<int64_t>(res.body().size());
          self->finish(true, {}, res.keep_alive());
        });
  });
}

void Connection::finish(bool ok, std::string kind, bool keep) {
  --run_.inFlight;
  if (ok) {
    run_.tally[endpoint_].latencies.push_back(
        std::chrono::duration<double>(Clock::now() - asked_).count());
  } else {
    run_.fail(endpoint_, std::move(kind));
  }
  if (!keep) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }
  owner_.released(shared_from_this(), keep);
}

// utime + stime of a process, in seconds; negative when it cannot be read.
double processCpuSeconds(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "VmHWM:   1234 kB" line of /proc/PID/status, in MiB; negative when absent.
double statusMiB(long pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

// A count such as "Threads:   12" of /proc/PID/status; 0 when absent.
int64_t statusCount(long pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 50;
  double duration = 60;
  double interval = 3;
  long pid = 0;
  std::string acceptEncoding = "gzip, deflate, br";  // what the page's browser sends
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) die(fmt::format("missing value after {}", arg));
    const std::string value = argv[++i];
    if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--clients") {
      clients = std::atoi(value.c_str());
    } else if (arg == "--duration") {
      duration = std::atof(value.c_str());
    } else if (arg == "--interval") {
      interval = std::atof(value.c_str());
    } else if (arg == "--pid") {
      pid = std::atol(value.c_str());
    } else if (arg == "--accept-encoding") {
      acceptEncoding = value;
    } else {
      die(fmt::format("unknown option {}", arg));
    }
  }
  if (port < 1 || port > 65535) die("--port must be given, 1..65535");
  if (clients < 1 || clients > 1000) die("--clients must be 1..1000");
  if (duration <= 0 || duration > 3600) die("--duration must be in (0, 3600] seconds");
  if (interval <= 0) die("--interval must be positive");

  Run run;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) die(fmt::format("--host must be an IP address: {}", ec.message()));
  if (!address.is_loopback()) die("--host must be a loopback address");
  run.server = tcp::endpoint(address, static_cast<unsigned short>(port));
  run.host = fmt::format("{}:{}", host, port);
  run.acceptEncoding = acceptEncoding;

  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
  const auto start = Clock::now();
  run.stopIssuing =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));

  // Resets the monitor's peak resident size, so that VmHWM at the end is this run's peak.
  if (pid > 0) std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
  const double monitorCpu0 = pid > 0 ? processCpuSeconds(pid) : 0;
  const double selfCpu0 = selfCpuSeconds();

  std::mt19937 rng(12345);
  std::uniform_int_distribution<Clock::rep> stagger(0, period.count() - 1);
  std::vector<std::unique_ptr<Dashboard>> dashboards;
  for (int i = 0; i < clients; ++i) {
    dashboards.push_back(
        std::make_unique<Dashboard>(run, period, start + Clock::duration(stagger(rng))));
    dashboards.back()->start();
  }

  // The monitor's thread count (one per open connection, plus its own few), once a second.
  asio::steady_timer sampler(run.io);
  std::function<void()> sample = [&] {
    if (pid > 0) run.maxThreads = std::max(run.maxThreads, statusCount(pid, "Threads:"));
    sampler.expires_after(std::chrono::seconds(1));
    sampler.async_wait([&](beast::error_code ec) {
      if (!ec) sample();
    });
  };
  sample();

  // Issue until the duration is over, then let the requests in flight finish, within a limit.
  run.io.run_until(run.stopIssuing);
  const auto drainEnd = Clock::now() + kDrainLimit;
  while (run.inFlight > 0 && Clock::now() < drainEnd) run.io.run_one_until(drainEnd);
  const auto end = Clock::now();
  const int64_t unfinished = run.inFlight;
  sampler.cancel();

  const double wall = std::chrono::duration<double>(end - start).count();
  const double selfCpu = selfCpuSeconds() - selfCpu0;

  std::printf(
      "| endpoint | requests | errors | median ms | p99 ms | max ms | mean reply bytes |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  int64_t errors = unfinished;
  for (size_t e = 0; e < kTargets.size(); ++e) {
    auto& t = run.tally[e];
    const size_t ok = t.latencies.size();
    errors += t.errors;
    const double median = percentile(t.latencies, 0.5) * 1000;
    const double p99 = percentile(t.latencies, 0.99) * 1000;
    const double max = t.latencies.empty() ? 0 : t.latencies.back() * 1000;
    std::printf("| %.*s | %lld | %lld | %.1f | %.1f | %.1f | %.0f |\n",
                static_cast<int>(kTargets[e].size()), kTargets[e].data(),
                static_cast<long long>(ok + t.errors), static_cast<long long>(t.errors), median,
                p99, max, ok ? static_cast<double>(t.bytes) / static_cast<double>(ok) : 0.0);
  }
  std::printf("\n");
  std::printf("| measure | value |\n|---|---:|\n");
  std::printf("| dashboards | %d |\n", clients);
  std::printf("| poll interval s | %.1f |\n", interval);
  std::printf("| wall s (incl. drain) | %.1f |\n", wall);
  std::printf("| errors (all endpoints) | %lld |\n", static_cast<long long>(errors));
  std::printf("| requests unfinished at the end | %lld |\n", static_cast<long long>(unfinished));
  std::printf("| polls dropped (client loop late) | %lld |\n",
              static_cast<long long>(run.skippedPolls));
  std::printf("| most requests in flight at once | %lld |\n",
              static_cast<long long>(run.maxInFlight));
  if (pid > 0) {
    const double monitorCpu = processCpuSeconds(pid) - monitorCpu0;
    std::printf("| monitor CPU s | %.2f |\n", monitorCpu);
    std::printf("| monitor CPU share (CPU s / wall s) | %.1f%% |\n", 100 * monitorCpu / wall);
    std::printf("| monitor peak RSS MiB (VmHWM) | %.1f |\n", statusMiB(pid, "VmHWM:"));
    std::printf("| monitor RSS at end MiB | %.1f |\n", statusMiB(pid, "VmRSS:"));
    std::printf("| monitor threads, most seen | %lld |\n", static_cast<long long>(run.maxThreads));
  }
  std::printf("| load client CPU share | %.1f%% |\n", 100 * selfCpu / wall);
  for (size_t e = 0; e < kTargets.size(); ++e) {
    for (const auto& [kind, n] : run.tally[e].errorKinds) {
      std::printf("\nerror on %.*s: %s (x%lld)", static_cast<int>(kTargets[e].size()),
                  kTargets[e].data(), kind.c_str(), static_cast<long long>(n));
    }
  }
  if (errors > 0) std::printf("\n");
  std::fflush(stdout);
  // Connections still open at this point belong to requests that did not finish; leaving them to
  // the process's exit closes them.
  std::_Exit(errors == 0 ? 0 : 1);
}
