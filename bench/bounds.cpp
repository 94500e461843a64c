// A measurement (Linux, loopback): what a crowd of misbehaving clients costs the monitor, and
// what a normal client sees meanwhile. build/bin/bounds_bench runs it; like the integration
// tests, it starts its own test database (50,000 rows) and monitor, with the default limits.
//
// In order: /api/stats throughput with 50 keep-alive clients (before); then, at once, 5,000 idle
// connections, 1,000 clients sending their header a byte per second, and 50 clients that stall
// reading /api/rows, with the database paused (SIGSTOP) for 20 s in the middle, while a fresh
// client polls /healthz and /api/stats (a new connection each time, from another address than the
// crowd's); then the crowd stops (its sockets stay open, silent) and the time until the monitor
// holds none of them; then the throughput again (after). Prints a markdown report; asserts
// nothing about speed. MONITOR_COMMAND runs another build of the monitor in its place.
//
//   BOUNDS_ATTACK_SECONDS (default 40), BOUNDS_PAUSE_AT (10), BOUNDS_PAUSE_SECONDS (20)

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "raw_socket.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Bounds : public ApiTest {};

long statusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}
long rssKiB(pid_t pid) {
  return statusField(pid, "VmRSS:");
}
long threads(pid_t pid) {
  return statusField(pid, "Threads:");
}
long openFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

int seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// True once the monitor has closed its end of `s` (an end of stream, even behind unread bytes, or
// a reset), or `s` was closed here after a send failed.
bool closedByMonitor(Socket& s) {
  if (!s.ok()) return true;
  pollfd p{s.fd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// One request on a keep-alive socket; the status, or 0 when none came whole within `timeout`.
int keepAliveGet(Socket& s, const std::string& target, std::chrono::milliseconds timeout) {
  if (!s.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return 0;
  std::string in;
  const auto until = Clock::now() + timeout;
  size_t headerEnd = std::string::npos, length = 0;
  char buf[65536];
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = in.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
      }
    }
    if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + length)
      return std::atoi(in.c_str() + 9);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || !s.readable(left)) return 0;
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
}

// Requests per second of /api/stats from 50 keep-alive clients over `span`, and the failures.
std::pair<double, int> throughput(int port, std::chrono::seconds span) {
  std::atomic<long> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  const auto until = Clock::now() + span;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      auto s = std::make_unique<Socket>(port);
      while (Clock::now() < until) {
        if (keepAliveGet(*s, "/api/stats", 30s) == 200) {
          ++done;
        } else {
          ++failed;
          s = std::make_unique<Socket>(port);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  return {static_cast<double>(done) / static_cast<double>(span.count()), failed.load()};
}

struct Sample {
  double at;  // seconds since the attack began
  std::string route;
  int status;
  double ms;
  bool paused;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

TEST_F(Bounds, CrowdOfMisbehavingClients) {
  const int attackSeconds = seconds("BOUNDS_ATTACK_SECONDS", 40);
  const int pauseAt = seconds("BOUNDS_PAUSE_AT", 10),
            pauseFor = seconds("BOUNDS_PAUSE_SECONDS", 20);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 6'500u) << "the hard limit on open descriptors is too low";

  std::cerr << "seeding 50,000 rows\n";
  seedRows(*mongo, "faculty", 1, 50'000, "Firstname", "done");
  auto& m = startMonitor();
  const pid_t pid = m.process().pid();
  const int port = m.port();
  const long fdsIdle = openFds(pid);
  // Throughput is measured on a small collection, so that it is the server's rather than the
  // test database's; the crowd reads the large one.
  seedRows(*mongo, "student", 1, 1'000, "Student", "done");
  auto switchTo = [&](const std::string& coll) {
    ASSERT_EQ(httpRequest(port, "GET", "/api/switch?coll=" + coll).status, 200);
  };
  switchTo("student");
  std::cerr << "throughput before\n";
  const auto [before, beforeFailed] = throughput(port, 10s);
  switchTo("faculty");
  // The database's own time for the fresh client's /api/stats on the large collection, unloaded.
  std::vector<double> statsAlone;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    httpRequest(port, "GET", "/api/stats", {}, 30s);
    statsAlone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  // The crowd comes from 127.0.0.2..127.0.0.17 (16 addresses); the fresh client from 127.0.0.1.
  auto crowdAddress = [](int i) { return "127.0.0." + std::to_string(2 + i % 16); };
  std::cerr << "attack\n";
  const auto attackStart = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - attackStart).count(); };
  std::atomic<bool> stop{false}, paused{false};
  std::mutex samplesMutex;
  std::vector<Sample> samples;
  long peakRss = 0, peakThreads = 0, peakFds = 0;
  std::thread sampler([&] {
    while (!stop) {
      peakRss = std::max(peakRss, rssKiB(pid));
      peakThreads = std::max(peakThreads, threads(pid));
      peakFds = std::max(peakFds, openFds(pid));
      std::this_thread::sleep_for(250ms);
    }
  });
  std::thread poller([&] {
    for (int k = 0; !stop; ++k) {
      const std::string route = k % 2 ? "/api/stats" : "/healthz";
      const bool dbPaused = paused;
      const auto t0 = Clock::now();
      auto reply = httpRequest(port, "GET", route, {}, 30s);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      {
        std::lock_guard lock(samplesMutex);
        samples.push_back({since(), route, reply.ok ? reply.status : 0, ms, dbPaused || paused});
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  std::vector<Socket> idle, slow, stalled;
  for (int i = 0; i < 50; ++i) {
    stalled.emplace_back(port, 4096, crowdAddress(i));
    stalled.back().send("GET /api/rows HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  for (int i = 0; i < 5'000; ++i) idle.emplace_back(port, 0, crowdAddress(i));
  for (int i = 0; i < 1'000; ++i) slow.emplace_back(port, 0, crowdAddress(i));
  std::cerr << "crowd connected after " << since() << " s\n";
  std::atomic<bool> attacking{true};
  std::thread slowSender([&] {
    const std::string header = "GET /api/stats HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    for (size_t byte = 0; attacking; ++byte) {
      for (auto& s : slow) {
        if (s.ok()) {
          const char c = header[std::min(byte, header.size() - 1)];
          if (::send(s.fd(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) s.close();
        }
      }
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_until(attackStart + std::chrono::seconds(pauseAt));
  std::cerr << "pausing the database\n";
  ::kill(db().pid(), SIGSTOP);
  paused = true;
  std::this_thread::sleep_for(std::chrono::seconds(pauseFor));
  ::kill(db().pid(), SIGCONT);
  paused = false;
  std::this_thread::sleep_until(attackStart + std::chrono::seconds(attackSeconds));
  attacking = false;
  slowSender.join();
  const double stoppedAt = since();
  std::cerr << "attack stopped; waiting for the monitor to drop the crowd\n";
  // The crowd's sockets stay open on this side, silent: the monitor must close its ends itself.
  double goneAfter = -1;
  int closedBefore = 0;
  for (auto* group : {&idle, &slow, &stalled})
    for (auto& c : *group) closedBefore += closedByMonitor(c);
  while (since() - stoppedAt < 120) {
    int open = 0;
    for (auto* group : {&idle, &slow, &stalled})
      for (auto& c : *group) open += !closedByMonitor(c);
    if (open == 0) {
      goneAfter = since() - stoppedAt;
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  const long fdsAfter = openFds(pid);
  stop = true;
  poller.join();
  sampler.join();
  idle.clear();
  slow.clear();
  stalled.clear();
  switchTo("student");
  std::cerr << "throughput after\n";
  const auto [after, afterFailed] = throughput(port, 10s);

  std::vector<double> health, healthPaused, stats, statsPaused;
  int failures = 0;
  double worstPausedHealth = 0;
  for (const auto& s : samples) {
    const bool health200 = s.route == "/healthz";
    if (s.status == 0 || (!s.paused && s.status != 200)) ++failures;
    auto& v = health200 ? (s.paused ? healthPaused : health) : (s.paused ? statsPaused : stats);
    v.push_back(s.ms);
    if (health200 && s.paused) worstPausedHealth = std::max(worstPausedHealth, s.ms);
  }
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("| %s | %zu | %.1f | %.1f | %.1f |\n", what, v.size(), percentile(v, 0.5),
                percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
  };
  std::printf("\n# A crowd of misbehaving clients\n\n");
  std::printf(
      "5,000 idle, 1,000 slow-header (1 byte/s), 50 stalled readers of /api/rows (50,000 "
      "rows); database paused %d s from %d s; crowd stopped at %.0f s.\n\n",
      pauseFor, pauseAt, stoppedAt);
  std::printf("| fresh client | replies | p50 ms | p99 ms | max ms |\n|---|---|---|---|---|\n");
  line("/healthz, database up", health);
  line("/healthz, database paused", healthPaused);
  line("/api/stats, database up", stats);
  line("/api/stats, database paused", statsPaused);
  line("/api/stats, no crowd (the database's own time)", statsAlone);
  std::printf(
      "\nFresh-client requests without a reply (or not 200 while the database was up): %d\n",
      failures);
  std::printf("Peak RSS %.1f MB, peak threads %ld, peak open descriptors %ld (%ld when idle)\n",
              static_cast<double>(peakRss) / 1024, peakThreads, peakFds, fdsIdle);
  std::printf(
      "Crowd connections already closed by the monitor when the attack stopped (places taken by "
      "newer ones, dropped readers): %d of 6,050; all closed %.1f s after it stopped (-1: not "
      "within 120 s); monitor descriptors then %ld\n",
      closedBefore, goneAfter, fdsAfter);
  std::printf(
      "/api/stats with 50 keep-alive clients: %.0f/s before (%d failed), %.0f/s after (%d "
      "failed)\n",
      before, beforeFailed, after, afterFailed);
  RecordProperty("healthz_paused_max_ms", std::to_string(worstPausedHealth));
  EXPECT_TRUE(m.process().running());
}

}  // namespace
