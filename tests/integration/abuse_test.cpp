// Clients that misbehave: a thousand idle connections, a reader too slow for a large reply,
// clients that leave mid-request, malformed and abusive requests. None of them may stop the
// monitor from serving everyone else, and none may bring the process down.

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "api_fixture.hpp"
#include "raw_socket.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Abuse : public ApiTest {};

// Sends `bytes`, half-closes (so the server sees the end of the request stream) and reads what
// comes back until the server closes or `timeout` passes.
struct Exchange {
  std::string received;
  bool closed = false;
};
Exchange exchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = 10s) {
  Exchange out;
  Socket s(port);
  if (!s.ok()) return out;
  s.send(bytes);  // the server may answer and close before reading everything
  s.shutdownSend();
  out.closed = s.readAll(out.received, timeout);
  return out;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

long threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Waits until the monitor runs `pred(threads)`; false at the deadline.
template <class Pred>
bool waitThreads(pid_t pid, Pred pred, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(threadsOf(pid))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred(threadsOf(pid));
}

// The monitor's threads once it is idle: the thread of a finished request may take a moment to end.
long idleThreads(MonitorProcess& m) {
  long before = threadsOf(m.process().pid());
  waitThreads(
      m.process().pid(), [&](long n) { return n <= before - 1; }, 1s);
  return threadsOf(m.process().pid());
}

void seedRows(Mongo& mongo, const std::string& coll, int64_t count) {
  mongo.insertMany(coll, count, [](int64_t i, bson_t* doc) {
    BSON_APPEND_INT64(doc, "_id", i + 1);
    BSON_APPEND_INT64(doc, "srNo", i + 1);
    BSON_APPEND_UTF8(doc, "firstName", "Firstname");
    BSON_APPEND_UTF8(doc, "lastName", "Lastname");
    const std::string email = "person" + std::to_string(i + 1) + "@example.edu";
    BSON_APPEND_UTF8(doc, "email", email.c_str());
    BSON_APPEND_UTF8(doc, "status", i % 10 == 0 ? "failed" : "done");
    BSON_APPEND_INT32(doc, "attempts", 1);
  });
}

// The request other clients make while one misbehaves; they must get a whole, right answer. A
// server held up by the misbehaving client would not answer at all: the time-out is generous.
void expectServed(int port, const std::string& expectedActive) {
  auto reply = httpRequest(port, "GET", "/api/stats-all", {}, 30s);
  EXPECT_TRUE(reply.ok) << "no reply";
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with("{\"active\":\"" + expectedActive + "\",")) << reply.body;
}

TEST_F(Abuse, ThousandIdleConnectionsDoNotStopOtherClients) {
  constexpr int kIdle = 1000;
  // The monitor inherits our limit on open descriptors: raise it before starting the monitor.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = 4096;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < kIdle + 200) {
    GTEST_SKIP() << "the hard limit on open descriptors (" << limit.rlim_max << ") is below "
                 << kIdle + 200;
  }
  auto& m = startMonitor();
  const pid_t pid = m.process().pid();
  const long idle = idleThreads(m);

  std::vector<Socket> conns;
  conns.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    conns.emplace_back(m.port());
    ASSERT_TRUE(conns.back().ok()) << "connection " << i << ": " << std::strerror(errno);
  }
  // Each accepted connection has a thread waiting for its request: all of them are held.
  EXPECT_TRUE(waitThreads(
      pid, [&](long n) { return n >= idle + kIdle; }, 60s))
      << threadsOf(pid) << " threads, " << idle << " when idle";

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    expectServed(m.port(), "faculty");
  }
  // The idle connections are live: one of them is served when it speaks.
  ASSERT_TRUE(conns[kIdle / 2].send(
      "GET /api/switch?coll=student HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string reply;
  EXPECT_TRUE(conns[kIdle / 2].readAll(reply, 10s));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nstudent\n")) << reply;
  expectServed(m.port(), "student");

  RecordProperty("threads_with_idle_connections", std::to_string(threadsOf(pid)));
  conns.clear();
  // Closing them ends their threads: nothing is left behind.
  EXPECT_TRUE(waitThreads(
      pid, [&](long n) { return n <= idle; }, 60s))
      << threadsOf(pid) << " threads";
  EXPECT_TRUE(m.process().running());
}

TEST_F(Abuse, SlowReaderOfLargeReplyDoesNotStopOtherClients) {
  constexpr int kRows = 20'000;
  seedRows(*mongo, "faculty", kRows);
  auto& m = startMonitor();

  Socket slow(m.port(), 4096);
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow.send("GET /api/rows HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  // The first bytes of the reply arrive once the monitor has read the rows and started writing;
  // with our window this small, its write then blocks on us.
  ASSERT_TRUE(slow.readable(60s));

  // Without reading a byte more, for a few seconds (and at least five rounds), others are
  // served: the switch, the overview and a whole read of the same collection.
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < 200 && (rounds < 5 || std::chrono::steady_clock::now() - start < 3s); ++rounds) {
    SCOPED_TRACE(rounds);
    const std::string coll = rounds % 2 ? "faculty" : "student";
    EXPECT_EQ(m.get("/api/switch?coll=" + coll).body, coll + "\n");
    expectServed(m.port(), coll);
    auto stats = httpRequest(m.port(), "GET", "/api/stats", {}, 30s);
    EXPECT_EQ(stats.status, 200);
  }
  RecordProperty("rounds_served_while_blocked", std::to_string(rounds));
  // All that time the reply was stuck: no more than our small window has come in.
  int waiting = 0;
  ASSERT_EQ(ioctl(slow.fd(), FIONREAD, &waiting), 0);
  EXPECT_LT(waiting, 1 << 20);

  // The slow reader still gets its reply, whole.
  std::string raw;
  EXPECT_TRUE(slow.readAll(raw, 60s));
  const auto headerEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  const std::string head = raw.substr(0, headerEnd + 2), body = raw.substr(headerEnd + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
      << head;
  EXPECT_TRUE(body.starts_with("[{\"srNo\":1,")) << body.substr(0, 100);
  EXPECT_TRUE(body.ends_with("}]\n"));
  EXPECT_EQ(countOf(body, "{\"srNo\":"), kRows);
  EXPECT_TRUE(m.process().running());
}

TEST_F(Abuse, ClientsLeavingMidRequestDoNotHurt) {
  constexpr int kRows = 20'000;
  seedRows(*mongo, "faculty", kRows);
  auto& m = startMonitor();
  const pid_t pid = m.process().pid();
  const long idle = idleThreads(m);

  struct Case {
    std::string name;
    std::string bytes;
    enum { Close, Reset, ResetWhileWriting } end;
  };
  const std::string rows = "GET /api/rows HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::vector<Case> cases = {
      {"inside the request line", "GET /api/ro", Case::Close},
      {"inside the headers", "GET /api/rows HTTP/1.1\r\nHost: localhost\r\nX-A", Case::Close},
      {"body shorter than its length",
       "POST /api/retry?srNo=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc",
       Case::Close},
      {"inside a chunk",
       "POST /api/reclaim HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10\r\nabc",
       Case::Reset},
      {"right after a large request", rows, Case::Close},
      {"reset right after a large request", rows, Case::Reset},
      {"reset while the reply is written", rows, Case::ResetWhileWriting},
      {"after pipelined requests",
       rows + rows + "GET /api/stats HTTP/1.1\r\nHost: localhost\r\n\r\n", Case::Close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      Socket s(m.port(), c.end == Case::ResetWhileWriting ? 4096 : 0);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(s.send(c.bytes));
      if (c.end == Case::ResetWhileWriting) {
        ASSERT_TRUE(s.readable(60s));
      }
      if (c.end == Case::Close) {
        s.close();
      } else {
        s.reset();
      }
    }
    expectServed(m.port(), "faculty");
  }
  // Every one of those connections has ended its thread, and the process is as it was.
  EXPECT_TRUE(waitThreads(
      pid, [&](long n) { return n <= idle; }, 60s))
      << threadsOf(pid) << " threads";
  auto all = m.get("/api/rows");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(countOf(all.body, "{\"srNo\":"), kRows);
  EXPECT_TRUE(m.process().running());
  // Nothing was logged beyond the start-up line: no handler failed.
  EXPECT_EQ(countOf(m.log(), "\n"), 1) << m.log();
}

TEST_F(Abuse, MalformedAndAbusiveRequestsNeverKillTheProcess) {
  mongo->insertJson("faculty", {R"({"_id":1,"srNo":1,"status":"failed"})"});
  auto& m = startMonitor();
  const pid_t pid = m.process().pid();
  const long idle = idleThreads(m);

  struct Case {
    std::string name;
    std::string bytes;
    std::string replyStart;  // what the first reply starts with; "" when none is due
    int replies = 1;         // how many status lines come back
  };
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string host = "Host: localhost\r\n";
  const std::vector<Case> cases = {
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), "HTTP/1.1 400 "},
      {"HTTP/0.9 request", "GET /\r\n\r\n", "HTTP/1.1 400 "},
      {"only line breaks", repeat("\r\n", 1000), "HTTP/1.1 400 ", 1},
      {"10,000 small headers", "GET / HTTP/1.1\r\n" + host + repeat("X-A: b\r\n", 10'000) + "\r\n",
       "HTTP/1.1 200 "},
      {"request line over 1 MiB", "GET /" + std::string(1100 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 "},
      {"100,000 query pairs",
       "GET /api/switch?" + repeat("coll=x&", 100'000) + "coll=student HTTP/1.1\r\n" + host +
           "\r\n",
       "HTTP/1.1 400 "},
      {"10,000 dot segments",
       "GET /" + repeat("../", 10'000) + "api/./rows HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 307 "},
      {"absolute URL to another host",
       "GET http://elsewhere.example//api/rows HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 403 "},
      {"absolute URL to this host",
       "GET http://localhost:1//api/rows HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n",
       "HTTP/1.1 307 "},
      {"escaped NUL and slash in the path", "GET /api%2Frows%00 HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 200 "},
      {"chunk size overflowing 64 bits",
       "POST /api/retry?srNo=1 HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
       "HTTP/1.1 4"},
      {"chunk size not hexadecimal",
       "POST /api/retry?srNo=1 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
      {"negative length",
       "POST /api/retry?srNo=1 HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"two different lengths",
       "POST /api/retry?srNo=1 HTTP/1.1\r\n" + host +
           "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"length beyond 64 bits",
       "POST /api/retry?srNo=1 HTTP/1.1\r\n" + host +
           "Content-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 4"},
      {"Expect: 100-continue",
       "POST /api/switch?coll=student HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 "},
      {"odd method token", "M!#$%&'*+-.^_`|~ /api/switch?coll=faculty HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 200 "},
      {"500 pipelined requests",
       repeat("GET /api/switch?coll=student HTTP/1.1\r\n" + host + "\r\n", 500), "HTTP/1.1 200 ",
       500},
      {"srNo at the 64-bit limits",
       "POST /api/retry?srNo=-9223372036854775808 HTTP/1.1\r\n" + host +
           "\r\nPOST /api/retry?srNo=9223372036854775808 HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 ", 2},
      {"minutes at the limits",
       "POST /api/reclaim?minutes=9223372036854775807 HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = exchange(m.port(), c.bytes);
    EXPECT_TRUE(ex.closed);
    if (!c.replyStart.empty()) {
      EXPECT_TRUE(ex.received.starts_with(c.replyStart)) << ex.received.substr(0, 300);
      EXPECT_EQ(countOf(ex.received, "HTTP/1.1 "), c.replies) << ex.received.substr(0, 300);
    }
    if (c.replyStart == "HTTP/1.1 307 ") {
      EXPECT_NE(ex.received.find("\r\nLocation: /api/rows\r\n"), std::string::npos) << ex.received;
    }
    ASSERT_TRUE(m.process().running()) << m.log();
  }

  // Garbage made of request fragments and random bytes, from a fixed seed.
  const std::vector<std::string> pieces = {"GET ",
                                           "POST ",
                                           "/api/rows",
                                           "/api/retry?srNo=",
                                           "%",
                                           "%zz",
                                           "?",
                                           "&",
                                           "=",
                                           " HTTP/1.1",
                                           " HTTP/1.0",
                                           "\r\n",
                                           "\n",
                                           "\r\n\r\n",
                                           "Host: localhost",
                                           "Content-Length: ",
                                           "Transfer-Encoding: chunked",
                                           ":",
                                           "0",
                                           "ffffffff",
                                           "-1",
                                           " ",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\xff"};
  std::mt19937 rng(20261215);
  for (int i = 0; i < 150; ++i) {
    std::string bytes;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      if (rng() % 4 == 0) {
        bytes.push_back(static_cast<char>(rng() & 0xff));
      } else {
        bytes += pieces[rng() % pieces.size()];
      }
    }
    auto ex = exchange(m.port(), bytes, 5s);
    EXPECT_TRUE(ex.closed) << testing::PrintToString(bytes);
    EXPECT_TRUE(ex.received.empty() || ex.received.starts_with("HTTP/1.1 ") ||
                ex.received.starts_with("HTTP/1.0 "))
        << testing::PrintToString(bytes);
    ASSERT_TRUE(m.process().running()) << testing::PrintToString(bytes) << "\n" << m.log();
  }

  EXPECT_EQ(m.get("/api/switch?coll=student").status, 200);
  expectServed(m.port(), "student");
  EXPECT_TRUE(waitThreads(
      pid, [&](long n) { return n <= idle; }, 30s))
      << threadsOf(pid) << " threads";
  EXPECT_EQ(countOf(m.log(), "\n"), 1) << m.log();
}

}  // namespace
