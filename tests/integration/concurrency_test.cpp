// Many clients at once while the active collection is switched back and forth: every reply is
// whole and belongs to one collection. And a measurement, off by default, of what a client that
// goes away mid-request saves the monitor and the database.

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "api_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class Concurrency : public ApiTest {};

// A keep-alive HTTP/1.1 connection to the monitor; reconnects when the server has closed it.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}

  std::optional<HttpReply> get(const std::string& target, std::chrono::seconds timeout = 60s) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!stream_ && !connect()) return std::nullopt;
      beast::error_code ec;
      stream_->expires_after(timeout);
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
      http::write(*stream_, req, ec);
      http::response_parser<http::string_body> parser;
      parser.body_limit(1ull << 32);
      if (!ec) http::read(*stream_, buffer_, parser, ec);
      // A connection the server closed between two requests is opened again once.
      if (ec) {
        stream_.reset();
        buffer_.clear();
        continue;
      }
      HttpReply reply;
      reply.ok = true;
      reply.status = static_cast<int>(parser.get().result_int());
      reply.body = parser.get().body();
      if (!parser.get().keep_alive()) stream_.reset();
      return reply;
    }
    return std::nullopt;
  }

 private:
  bool connect() {
    stream_.emplace(io_);
    beast::error_code ec;
    stream_->expires_after(10s);
    stream_->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(port_)),
                     ec);
    if (ec) stream_.reset();
    buffer_.clear();
    return stream_.has_value();
  }

  int port_;
  asio::io_context io_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

void seedRows(Mongo& mongo, const std::string& coll, int64_t firstSrNo, int64_t count,
              const std::string& firstName, const std::string& status) {
  mongo.insertMany(coll, count, [&](int64_t i, bson_t* doc) {
    const int64_t srNo = firstSrNo + i;
    BSON_APPEND_INT64(doc, "_id", srNo);
    BSON_APPEND_INT64(doc, "srNo", srNo);
    BSON_APPEND_UTF8(doc, "firstName", firstName.c_str());
    BSON_APPEND_UTF8(doc, "lastName", "Lastname");
    const std::string email = "person" + std::to_string(srNo) + "@example.edu";
    BSON_APPEND_UTF8(doc, "email", email.c_str());
    BSON_APPEND_UTF8(doc, "status", status.c_str());
    BSON_APPEND_INT32(doc, "attempts", 0);
  });
}

// The serial numbers and first names of a /api/rows body, in order; nothing when the body is not
// a whole JSON array of row objects.
struct RowsSeen {
  std::vector<int64_t> srNos;
  std::vector<std::string> firstNames;
};
std::optional<RowsSeen> scanRows(const std::string& body) {
  if (!body.starts_with("[{\"srNo\":") || !body.ends_with("}]\n")) return std::nullopt;
  RowsSeen seen;
  const std::string srKey = "{\"srNo\":", nameKey = ",\"firstName\":\"";
  for (size_t pos = body.find(srKey); pos != std::string::npos; pos = body.find(srKey, pos + 1)) {
    int64_t srNo = 0;
    const char* digits = body.data() + pos + srKey.size();
    if (std::from_chars(digits, body.data() + body.size(), srNo).ec != std::errc{}) return std::nullopt;
    seen.srNos.push_back(srNo);
    const size_t name = body.find(nameKey, pos);
    if (name == std::string::npos) return std::nullopt;
    const size_t start = name + nameKey.size();
    seen.firstNames.push_back(body.substr(start, body.find('"', start) - start));
  }
  return seen;
}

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

const std::string kFacultyStats = R"({"total":50,"pending":50,"inProgress":0,"done":0,"failed":0,"nodes":{},"updated":)";
const std::string kStudentStats = R"({"total":30,"pending":0,"inProgress":0,"done":30,"failed":0,"nodes":{},"updated":)";
const std::string kBothCounts =
    R"("faculty":{"done":0,"failed":0,"in_progress":0,"pending":50,"total":50},)"
    R"("student":{"done":30,"failed":0,"in_progress":0,"pending":0,"total":30}})";

TEST_F(Concurrency, SwitchingWhileServingGivesWholeRepliesOfOneCollection) {
  seedRows(*mongo, "faculty", 1, 50, "F", "pending");
  seedRows(*mongo, "student", 1001, 30, "S", "done");
  auto& m = startMonitor();

  constexpr int kThreads = 8;
  constexpr int kRequestsPerThread = 200;
  constexpr int kRequestsPerConnection = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  // Replies the workers have had; the switch flips once per reply, so that flips interleave with
  // the requests for as long as they last.
  std::atomic<int> replies{0};
  std::thread flipper([&] {
    Connection c(m.port());
    for (int i = 0;; ++i) {
      // Read before `stop`: the last count then either shows the stop or is yet to change.
      const int seenReplies = replies.load();
      if (stop) break;
      const std::string coll = i % 2 ? "faculty" : "student";
      auto r = c.get("/api/switch?coll=" + coll, 10s);
      if (r && r->status == 200 && r->body == coll + "\n") ++flips;
      replies.wait(seenReplies);
    }
  });

  std::mutex mu;
  std::vector<std::string> faults;
  std::map<std::string, int> seen;  // what kind of reply, how many
  auto fault = [&](const std::string& what, const HttpReply* r) {
    std::lock_guard lock(mu);
    if (faults.size() < 20) faults.push_back(what + (r ? ": " + r->body.substr(0, 300) : ""));
  };
  auto count = [&](const std::string& kind) {
    std::lock_guard lock(mu);
    ++seen[kind];
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::optional<Connection> c;
      for (int i = 0; i < kRequestsPerThread; ++i) {
        if (i % kRequestsPerConnection == 0) c.emplace(m.port());
        const int which = (i + t) % 3;
        const std::string target = which == 0 ? "/api/rows" : which == 1 ? "/api/stats" : "/api/stats-all";
        auto r = c->get(target);
        ++replies;
        replies.notify_all();
        if (!r) {
          fault(target + " got no reply", nullptr);
          continue;
        }
        if (r->status != 200) {
          fault(target + " status " + std::to_string(r->status), &*r);
          continue;
        }
        if (which == 0) {
          auto rows = scanRows(r->body);
          std::vector<int64_t> faculty(50), student(30);
          std::iota(faculty.begin(), faculty.end(), 1);
          std::iota(student.begin(), student.end(), 1001);
          const bool isFaculty = rows && rows->srNos == faculty &&
                                 std::ranges::all_of(rows->firstNames, [](auto& n) { return n == "F"; });
          const bool isStudent = rows && rows->srNos == student &&
                                 std::ranges::all_of(rows->firstNames, [](auto& n) { return n == "S"; });
          if (!isFaculty && !isStudent) fault("rows neither all faculty nor all student", &*r);
          count(isFaculty ? "rows faculty" : "rows student");
        } else if (which == 1) {
          const bool isFaculty = r->body.starts_with(kFacultyStats);
          const bool isStudent = r->body.starts_with(kStudentStats);
          if ((!isFaculty && !isStudent) || !r->body.ends_with("\"}\n")) fault("stats", &*r);
          count(isFaculty ? "stats faculty" : "stats student");
        } else {
          const bool isFaculty = r->body == R"({"active":"faculty",)" + kBothCounts + "\n";
          const bool isStudent = r->body == R"({"active":"student",)" + kBothCounts + "\n";
          if (!isFaculty && !isStudent) fault("stats-all", &*r);
          count(isFaculty ? "stats-all faculty" : "stats-all student");
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  ++replies;
  replies.notify_all();
  flipper.join();

  for (const auto& f : faults) ADD_FAILURE() << f;
  int total = 0;
  for (const auto& [kind, n] : seen) total += n;
  EXPECT_EQ(total, kThreads * kRequestsPerThread);
  // The switch really happened in between: both collections were served by each endpoint.
  EXPECT_GT(flips.load(), 10);
  for (const std::string kind : {"rows", "stats", "stats-all"}) {
    SCOPED_TRACE(kind);
    EXPECT_GT(seen[kind + " faculty"], 0);
    EXPECT_GT(seen[kind + " student"], 0);
  }
  EXPECT_TRUE(m.process().running());
  std::ostringstream summary;
  summary << flips.load() << " switches;";
  for (const auto& [kind, n] : seen) summary << " " << kind << "=" << n;
  RecordProperty("replies", summary.str());
  std::cout << "[   INFO   ] " << summary.str() << std::endl;
}

// Waits until `pid` runs at most `threads` threads; the time it took, or nothing at the deadline.
std::optional<std::chrono::milliseconds> waitThreadsAtMost(pid_t pid, long threads,
                                                           std::chrono::seconds timeout) {
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    if (procStat(pid).threads <= threads) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
    if (std::chrono::steady_clock::now() - t0 >= timeout) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The test database's process: the one running the testdb binary on that port.
pid_t testdbPid(int port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (!args.empty() && args[0] == testdbBinary() && std::ranges::find(args, addr) != args.end()) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

double seconds(long long ticks) { return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// A measurement, not run by default (--gtest_also_run_disabled_tests runs it): a client closes its
// connection 200 ms into /api/rows on a large collection, and the CPU time of the monitor and of
// the test database is compared with that of a whole read. MONITOR_MEASURE_ROWS sets the size
// (default 60,000: a whole read must finish within the 15 s request deadline on a slow machine).
// What it shows: the monitor stops as soon as it gets control back from the driver (its CPU time
// stops growing), but the database's sort before the first batch, the bulk of the work, runs to
// its end: a blocking driver call cannot be called off.
TEST_F(Concurrency, DISABLED_ClientGoneMeasurement) {
  const char* rowsSetting = std::getenv("MONITOR_MEASURE_ROWS");
  const int64_t rows = rowsSetting != nullptr ? std::atoll(rowsSetting) : 60'000;
  ASSERT_GT(rows, 1000);
  const auto seedStart = std::chrono::steady_clock::now();
  seedRows(*mongo, "faculty", 1, rows, "Firstname", "pending");
  const auto seedTook = std::chrono::steady_clock::now() - seedStart;
  auto& m = startMonitor();
  const pid_t pid = m.process().pid();
  const pid_t dbPid = testdbPid(db().port());
  ASSERT_GT(dbPid, 0);
  ASSERT_EQ(m.get("/api/stats-all").status, 200);
  ASSERT_TRUE(waitThreadsAtMost(pid, procStat(pid).threads, 10s));
  const long idleThreads = procStat(pid).threads;
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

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
  EXPECT_LE(laterCpu - goneCpu, 2) << "the monitor kept working after the connection's thread ended";
  EXPECT_TRUE(m.process().running());
  EXPECT_EQ(m.get("/api/switch?coll=student").status, 200);
}

}  // namespace
