// A measurement (Linux): what a client that goes away mid-request saves the monitor and the
// database. build/bin/client_gone_bench runs it; like the integration tests, it starts its own
// test database and monitor.

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "api_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;

class ClientGone : public ApiTest {};

// Threads and CPU time (user plus system, in clock ticks) of a process, from /proc/PID/stat.
struct ProcStat {
  long threads = 0;
  long long cpuTicks = 0;
};
ProcStat procStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcStat s;
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return s;
  std::istringstream fields(text.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // After the command: state is field 3; utime 14, stime 15, num_threads 20 (1-based).
  if (f.size() < 18) return s;
  s.cpuTicks = std::stoll(f[11]) + std::stoll(f[12]);
  s.threads = std::stol(f[17]);
  return s;
}

// Waits until `pid` runs at most `threads` threads; the time it took, or nothing at the deadline.
std::optional<std::chrono::milliseconds> waitThreadsAtMost(pid_t pid, long threads,
                                                           std::chrono::seconds timeout) {
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    if (procStat(pid).threads <= threads) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0);
    }
    if (std::chrono::steady_clock::now() - t0 >= timeout) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

double seconds(long long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A client closes its connection 200 ms into /api/rows on a large collection, and the CPU time of
// the monitor and of the test database is compared with that of a whole read. MONITOR_MEASURE_ROWS
// sets the size (default 60,000: a whole read must finish within the 15 s request deadline on a
// slow machine). What it shows: the monitor stops as soon as it gets control back from the driver
// (its CPU time stops growing), but the database's sort before the first batch, the bulk of the
// work, runs to its end: a blocking driver call cannot be called off.
TEST_F(ClientGone, Measurement) {
  const char* rowsSetting = std::getenv("MONITOR_MEASURE_ROWS");
  const int64_t rows = rowsSetting != nullptr ? std::atoll(rowsSetting) : 60'000;
  ASSERT_GT(rows, 1000);
  const auto seedStart = std::chrono::steady_clock::now();
  seedRows(*mongo, "faculty", 1, rows, "Firstname", "pending");
  const auto seedTook = std::chrono::steady_clock::now() - seedStart;
  auto& m = startMonitor();
  const pid_t pid = m.process().pid();
  const pid_t dbPid = db().pid();
  ASSERT_GT(dbPid, 0);
  ASSERT_EQ(m.get("/api/stats-all").status, 200);
  ASSERT_TRUE(waitThreadsAtMost(pid, procStat(pid).threads, 10s));
  const long idleThreads = procStat(pid).threads;
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };

  // The whole read, for comparison.
  const auto fullStart = std::chrono::steady_clock::now();
  const ProcStat full0 = procStat(pid), fullDb0 = procStat(dbPid);
  auto full = httpRequest(m.port(), "GET", "/api/rows", {}, 60s);
  const auto fullWall = std::chrono::steady_clock::now() - fullStart;
  ASSERT_TRUE(waitThreadsAtMost(pid, idleThreads, 30s));
  const long long fullCpu = procStat(pid).cpuTicks - full0.cpuTicks;
  const long long fullDb = procStat(dbPid).cpuTicks - fullDb0.cpuTicks;
  ASSERT_EQ(full.status, 200) << full.body << " after " << ms(fullWall) << " ms";
  ASSERT_TRUE(full.body.ends_with("}]\n"));

  // The same read, abandoned after 200 ms.
  const ProcStat gone0 = procStat(pid), goneDb0 = procStat(dbPid);
  long threadsAtClose = 0;
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(m.port())));
    asio::write(s, asio::buffer(std::string("GET /api/rows HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    std::this_thread::sleep_for(200ms);  // the client's patience: part of the case
    threadsAtClose = procStat(pid).threads;
  }
  const auto ended = waitThreadsAtMost(pid, idleThreads, 30s);
  ASSERT_TRUE(ended.has_value()) << "the connection's thread still runs 30 s after its client left";
  const long long goneCpu = procStat(pid).cpuTicks - gone0.cpuTicks;
  const long long goneDb = procStat(dbPid).cpuTicks - goneDb0.cpuTicks;
  std::this_thread::sleep_for(1s);
  const long long laterCpu = procStat(pid).cpuTicks - gone0.cpuTicks;
  const long long laterDb = procStat(dbPid).cpuTicks - goneDb0.cpuTicks;

  std::ostringstream figures;
  figures << rows << " rows (seeded in " << ms(seedTook) << " ms). Whole read: " << ms(fullWall)
          << " ms, " << full.body.size() << " bytes; CPU monitor " << seconds(fullCpu)
          << " s, database " << seconds(fullDb) << " s. Client gone after 200 ms: thread ended "
          << ended->count() << " ms after the close; CPU monitor " << seconds(goneCpu)
          << " s, database " << seconds(goneDb) << " s; one second later: monitor "
          << seconds(laterCpu) << " s, database " << seconds(laterDb) << " s.";
  RecordProperty("figures", figures.str());
  std::cout << "[ MEASURED ] " << figures.str() << std::endl;

  EXPECT_GT(threadsAtClose, idleThreads) << "the abandoned request had already ended";
  EXPECT_LE(goneCpu, fullCpu);
  EXPECT_LE(laterCpu - goneCpu, 2)
      << "the monitor kept working after the connection's thread ended";
  EXPECT_TRUE(m.process().running());
  EXPECT_EQ(m.get("/api/switch?coll=student").status, 200);
}

}  // namespace
