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

// Raises our own limit on open descriptors to `wanted` where the hard limit allows (the monitor
// raises its own); false when it does not.
bool allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return limit.rlim_cur >= wanted;
}

// A thousand connections that send nothing cost no thread each, keep nobody else out, are served
// when they speak, and are closed at the idle deadline (shortened here; 60 s by default), as is a
// keep-alive connection that has had its reply.
TEST_F(Abuse, IdleConnectionsHoldNoThreadAndCloseAtTheIdleDeadline) {
  constexpr int kIdle = 1000;
  constexpr auto kIdleDeadline = 4s;
  if (!allowDescriptors(kIdle + 200)) GTEST_SKIP() << "the hard limit on open descriptors is low";
  // One address may hold them all here: the limits have their own test.
  auto& m = startMonitor(
      {}, {{"MONITOR_IDLE_TIMEOUT_MS", "4000"}, {"MONITOR_MAX_CONNECTIONS_PER_CLIENT", "2000"}});
  const pid_t pid = m.process().pid();
  const long idle = idleThreads(m);

  const auto opened = std::chrono::steady_clock::now();
  std::vector<Socket> conns;
  conns.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    conns.emplace_back(m.port());
    ASSERT_TRUE(conns.back().ok()) << "connection " << i << ": " << std::strerror(errno);
  }
  Socket keptAlive(m.port());
  ASSERT_TRUE(keptAlive.send("GET /api/stats HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    expectServed(m.port(), "faculty");
  }
  // Held without a thread each: the monitor runs no more threads than when it was idle.
  EXPECT_LE(threadsOf(pid), idle + 2) << idle << " when idle";
  RecordProperty("threads_with_idle_connections", std::to_string(threadsOf(pid)));
  // The idle connections are live: one of them is served when it speaks.
  ASSERT_TRUE(conns[kIdle / 2].send(
      "GET /api/switch?coll=student HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string reply;
  EXPECT_TRUE(conns[kIdle / 2].readAll(reply, 10s));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nstudent\n")) << reply;
  expectServed(m.port(), "student");
  std::string answered;
  ASSERT_TRUE(keptAlive.readable(10s));
  EXPECT_FALSE(keptAlive.readAll(answered, 500ms));  // kept alive after its reply
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n")) << answered;

  // Not before the deadline...
  std::this_thread::sleep_until(opened + kIdleDeadline - 1500ms);
  int closedEarly = 0;
  for (int i = 0; i < kIdle; ++i) closedEarly += i != kIdle / 2 && conns[i].closedSilently(0ms);
  EXPECT_EQ(closedEarly, 0);
  // ...but once it has passed, every idle connection is closed by the monitor, silently.
  int open = 0;
  for (int i = 0; i < kIdle; ++i) {
    if (i == kIdle / 2) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        opened + kIdleDeadline + 10s - std::chrono::steady_clock::now());
    open += !conns[i].closedSilently(std::max(left, 0ms));
  }
  EXPECT_EQ(open, 0);
  EXPECT_TRUE(keptAlive.closedSilently(10s));
  conns.clear();
  expectServed(m.port(), "student");
  EXPECT_TRUE(m.process().running());
}

// A client that sends its header a byte at a time is closed when the header is not whole 10 s
// after its first byte (the default, kept here), with no reply; one that finishes in time is
// served.
TEST_F(Abuse, SlowHeaderSenderIsClosedAtTheHeaderDeadline) {
  auto& m = startMonitor();
  struct Case {
    std::string name;
    std::string header;               // sent a byte at a time
    std::chrono::milliseconds pause;  // between bytes
    bool served;
  };
  const std::string request = "GET /api/stats-all HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::vector<Case> cases = {
      {"whole within the deadline", request, 40ms, true},
      {"never whole", "GET /api/stats-all HTTP/1.1\r\n" + std::string(2000, 'X'), 500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(m.port());
    ASSERT_TRUE(s.ok());
    const auto first = std::chrono::steady_clock::now();
    bool sendFailed = false;
    for (char byte : c.header) {
      if (!s.send(std::string_view(&byte, 1))) {
        sendFailed = true;
        break;
      }
      if (s.readable(c.pause)) break;  // answered or closed
    }
    const auto stopped = std::chrono::steady_clock::now() - first;
    std::string got;
    EXPECT_TRUE(s.readAll(got, 5s) || c.served);
    if (c.served) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    } else {
      EXPECT_EQ(got, "");
      EXPECT_TRUE(sendFailed || stopped >= 9s) << "closed after " << stopped.count() << " ns";
      EXPECT_LE(stopped, 13s);
    }
  }
  expectServed(m.port(), "faculty");
}

// Connections from one client address are capped at its share, and the limit in all holds: a
// client beyond them takes the place of an idle connection of the address that holds the most,
// so that a normal client is still served, from any address.
TEST_F(Abuse, ConnectionLimitHoldsAndOthersAreStillServed) {
  constexpr int kMax = 40, kPerClient = 30;
  if (!allowDescriptors(400)) GTEST_SKIP() << "the hard limit on open descriptors is low";
  auto& m = startMonitor({}, {{"MONITOR_MAX_CONNECTIONS", std::to_string(kMax)},
                              {"MONITOR_MAX_CONNECTIONS_PER_CLIENT", std::to_string(kPerClient)}});
  // Connects `n` sockets from `source`, sending nothing.
  auto flood = [&](const std::string& source, int n) {
    std::vector<Socket> out;
    for (int i = 0; i < n; ++i) {
      out.emplace_back(m.port(), 0, source);
      EXPECT_TRUE(out.back().ok()) << source << ": " << std::strerror(errno);
    }
    return out;
  };
  // The connections of `socks` the monitor has not closed, waiting up to `settle` for closes.
  auto stillOpen = [](std::vector<Socket>& socks, std::chrono::milliseconds settle) {
    const auto until = std::chrono::steady_clock::now() + settle;
    int open = 0;
    for (auto& s : socks) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      open += !s.closedSilently(std::max(left, 0ms));
    }
    return open;
  };
  auto heavy = flood("127.0.0.1", 60);
  EXPECT_EQ(stillOpen(heavy, 1500ms), kPerClient);

  auto light = flood("127.0.0.2", 15);
  EXPECT_EQ(stillOpen(light, 1500ms), 15);
  EXPECT_EQ(stillOpen(heavy, 500ms), kMax - 15);

  // A normal client is served while the limit is reached: from a third address, from the light
  // address, whose share is not used up, and from the heavy one.
  for (const std::string source : {"127.0.0.3", "127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(source);
    Socket normal(m.port(), 0, source);
    ASSERT_TRUE(
        normal.send("GET /api/stats-all HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(normal.readAll(got, 10s));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  }
  // The limit in all held throughout.
  EXPECT_LE(stillOpen(heavy, 500ms) + stillOpen(light, 0ms), kMax);
  EXPECT_TRUE(m.process().running());
}

TEST_F(Abuse, SlowReaderOfLargeReplyDoesNotStopOtherClients) {
  constexpr int kRows = 20'000;
  seedRows(*mongo, "faculty", kRows);
  // The reader stays blocked while the rounds below run, which under a sanitizer can take longer
  // than the write deadline; that deadline has a test of its own.
  auto& m = startMonitor({}, {{"MONITOR_WRITE_STALL_TIMEOUT_MS", "600000"}});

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

// The head and body of a reply read whole or in part; `declared` is its Content-Length.
struct ReadReply {
  std::string head, body;
  size_t declared = 0;
};
ReadReply splitReply(const std::string& raw) {
  ReadReply r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  if (auto at = r.head.find("Content-Length: "); at != std::string::npos)
    r.declared = std::stoul(r.head.substr(at + 16));
  return r;
}

// A client that stops reading a large reply holds it only until the write deadline (shortened
// here; 30 s by default) passes without progress: it is dropped, and the memory of its reply
// freed. While it holds that memory, past the reply budget, a request for rows is told to come
// back later (503, Retry-After) and other requests are served. A client that reads slowly but
// steadily gets its reply whole, though that takes longer than the deadline.
TEST_F(Abuse, StalledReaderIsDroppedWhileASteadyReaderGetsItsReplyWhole) {
  constexpr int kRows = 8'000;  // about 2 MB, several times what the socket buffers hold
  constexpr auto kStall = 3s;
  seedRows(*mongo, "faculty", kRows);
  auto& m = startMonitor(
      {}, {{"MONITOR_WRITE_STALL_TIMEOUT_MS", "3000"}, {"MONITOR_REPLY_BUDGET_BYTES", "1000000"}});
  const std::string request =
      "GET /api/rows HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

  Socket stalled(m.port(), 4096);
  ASSERT_TRUE(stalled.send(request));
  ASSERT_TRUE(stalled.readable(60s));
  const auto stalledSince = std::chrono::steady_clock::now();

  auto refused = httpRequest(m.port(), "GET", "/api/rows", {}, 30s);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.header("retry-after"), "");
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats", {}, 30s).status, 200);

  // Dropped once the deadline has passed without progress: what it then reads ends early.
  std::this_thread::sleep_until(stalledSince + kStall + 2s);
  std::string raw;
  EXPECT_TRUE(stalled.readAll(raw, 30s));
  auto cut = splitReply(raw);
  EXPECT_TRUE(cut.head.starts_with("HTTP/1.1 200 OK\r\n")) << cut.head;
  EXPECT_GT(cut.declared, 1'500'000u);
  EXPECT_LT(cut.body.size(), cut.declared);

  // Its memory is free again: rows are served, to a reader that takes at most 32 KiB every
  // tenth of a second.
  Socket steady(m.port(), 65536);
  ASSERT_TRUE(steady.send(request));
  const auto started = std::chrono::steady_clock::now();
  raw.clear();
  for (bool closed = false; !closed && std::chrono::steady_clock::now() - started < 120s;) {
    std::this_thread::sleep_for(100ms);
    char buf[32768];
    const ssize_t n = ::recv(steady.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  auto whole = splitReply(raw);
  EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200 OK\r\n")) << whole.head;
  EXPECT_EQ(whole.body.size(), whole.declared);
  EXPECT_EQ(countOf(whole.body, "{\"srNo\":"), kRows);
  // Longer in all than the deadline: a deadline on the whole reply would have cut it.
  EXPECT_GT(took, kStall);
  EXPECT_TRUE(m.process().running());
}

// A client that shuts its sending side after its request (a half-close) has not gone: it is
// answered in full, on every route, also after pipelined requests.
TEST_F(Abuse, HalfClosedRequestsAreAnswered) {
  constexpr int kRows = 2'000;
  seedRows(*mongo, "faculty", kRows);
  auto& m = startMonitor();
  struct Case {
    std::string target;
    std::string bodyHas;
    int replies = 1;
  };
  const std::vector<Case> cases = {
      {"/api/rows", "{\"srNo\":2000,"},
      {"/api/stats-all", "\"faculty\":{\"done\":1800,\"failed\":200,"},
      {"/api/stats", "{\"total\":2000,"},
      {"/metrics", "vorn_queue_scrape_success{collection=\"faculty\"} 1"},
      {"/healthz", "ok\n"},
  };
  const std::string host = "HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const auto& c : cases) {
    for (int pipelined : {1, 3}) {
      SCOPED_TRACE(c.target + " x" + std::to_string(pipelined));
      std::string bytes;
      for (int i = 0; i < pipelined; ++i) bytes += "GET " + c.target + " " + host;
      auto ex = exchange(m.port(), bytes, 30s);
      EXPECT_TRUE(ex.closed);
      EXPECT_EQ(countOf(ex.received, "HTTP/1.1 200 OK\r\n"), pipelined)
          << ex.received.substr(0, 300);
      EXPECT_EQ(countOf(ex.received, c.bodyHas), pipelined) << ex.received.substr(0, 300);
    }
  }
  EXPECT_EQ(countOf(m.log(), "\n"), 1) << m.log();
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
  // No thread is left behind, and the process is as it was. A client that closed (rather than
  // reset) is told apart from one that only half-closed only when its reply cannot be written, so
  // the reads those clients asked for may still run for a while: a whole read is served once
  // they are done.
  EXPECT_TRUE(waitThreads(
      pid, [&](long n) { return n <= idle; }, 60s))
      << threadsOf(pid) << " threads";
  HttpReply all;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       std::chrono::steady_clock::now() < until;) {
    all = m.get("/api/rows");
    if (all.status == 200) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(all.status, 200) << all.body;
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
      {"5,000 small headers", "GET / HTTP/1.1\r\n" + host + repeat("X-A: b\r\n", 5'000) + "\r\n",
       "HTTP/1.1 200 "},
      {"headers just over 64 KiB",
       "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(64 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"request line over 1 MiB", "GET /" + std::string(1100 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 "},
      {"8,000 query pairs (within the header limit)",
       "GET /api/switch?" + repeat("coll=x&", 8'000) + "coll=student HTTP/1.1\r\n" + host + "\r\n",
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
  // The start-up line, and a line of the action log for each switch or retry among the requests.
  EXPECT_EQ(logLinesBesidesActions(m.log()), 1) << m.log();
}

}  // namespace
