// The live feed at /api/live: one read per interval for every subscriber, actions pushed at once,
// slow subscribers dropped, sign-in, and the three read endpoints left as they were.

#include <atomic>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "api_fixture.hpp"
#include "auth/credentials.hpp"
#include "exposition.hpp"
#include "raw_socket.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// One subscriber, as a browser's EventSource is: the request, then the chunked stream read event
// by event.
class LiveClient {
 public:
  explicit LiveClient(int port, const std::string& headers = "", int receiveBuffer = 0)
      : socket_(port, receiveBuffer) {
    socket_.send("GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" +
                 headers + "\r\n");
  }

  // The reply's status line and header, once read.
  std::optional<std::string> head(std::chrono::milliseconds timeout = 10s) {
    if (!fill([&] { return raw_.find("\r\n\r\n") != std::string::npos; }, timeout))
      return std::nullopt;
    return raw_.substr(0, raw_.find("\r\n\r\n") + 2);
  }

  // The data of the next event (heartbeats and the hello skipped), or nothing within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto at = body_.find("\n\n"); at != std::string::npos) {
        std::string event = body_.substr(0, at);
        body_.erase(0, at + 2);
        if (event.starts_with("event: hello\ndata: ")) {
          id = event.substr(event.find("data: ") + 6);
          continue;
        }
        if (event.starts_with("data: ")) return event.substr(6);
        ++heartbeats;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readMore(left)) return std::nullopt;
    }
  }

  // Reads until `done()` or the deadline; false on the deadline or the end of the stream.
  template <class Done>
  bool fill(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) return false;
    }
    return true;
  }

  std::string id;
  int heartbeats = 0;
  bool closed = false;

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    if (!socket_.readable(timeout)) return false;
    char buf[65536];
    const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Takes whole chunks of the body into body_.
  bool readMore(std::chrono::milliseconds timeout) {
    if (!headDone_) {
      if (!head(timeout)) return false;
      raw_.erase(0, raw_.find("\r\n\r\n") + 4);
      headDone_ = true;
    } else if (!readSome(timeout)) {
      return false;
    }
    for (;;) {
      const auto eol = raw_.find("\r\n");
      if (eol == std::string::npos) return true;
      const size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return true;
      body_.append(raw_, eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
    }
  }

  Socket socket_;
  std::string raw_;   // as received, not yet taken
  std::string body_;  // de-chunked, not yet taken
  bool headDone_ = false;
};

double metric(MonitorProcess& m, const std::string& name) {
  return parseExposition(m.get("/metrics").body).value(name).value_or(-1);
}

// Waits (bounded) for a metric to reach a value.
bool awaitMetric(MonitorProcess& m, const std::string& name, double value,
                 std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (metric(m, name) == value) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string row(int id, const std::string& status) {
  return "{\"_id\":" + std::to_string(id) + ",\"srNo\":" + std::to_string(id) +
         ",\"firstName\":\"F\",\"lastName\":\"L\",\"email\":\"f@x.edu\",\"status\":\"" + status +
         "\",\"attempts\":1}";
}

class Live : public ApiTest {};

TEST_F(Live, TenSubscribersShareOneReadPerIntervalAndOutliveTheIdleDeadline) {
  seedRows(*mongo, "faculty", 1, 300, "Ann", "pending");
  // The idle deadline is far shorter than the test: only the heartbeat keeps the streams.
  auto& m =
      startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "400"}, {"MONITOR_IDLE_TIMEOUT_MS", "150"}});
  std::vector<std::unique_ptr<LiveClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<LiveClient>(m.port()));
    ASSERT_TRUE(clients.back()->next()) << "subscriber " << i;
    std::this_thread::sleep_for(37ms);  // random-ish phases, as browsers open pages
  }
  ASSERT_TRUE(awaitMetric(m, "monitor_live_subscribers", 10));
  const double reads0 = metric(m, "monitor_rows_reads_total");
  const double live0 = metric(m, "monitor_live_reads_total");
  const auto started = std::chrono::steady_clock::now();
  constexpr int kEvents = 8;
  for (auto& c : clients) {
    for (int k = 0; k < kEvents; ++k) ASSERT_TRUE(c->next(5s)) << "event " << k;
  }
  const double elapsedIntervals = (std::chrono::steady_clock::now() - started) / 400ms;
  const double reads = metric(m, "monitor_rows_reads_total") - reads0;
  const double live = metric(m, "monitor_live_reads_total") - live0;
  // One read per interval, not one per subscriber: ten subscribers polling would make ten.
  EXPECT_GE(reads, kEvents - 1);
  EXPECT_LE(reads, elapsedIntervals + 2) << "elapsed intervals " << elapsedIntervals;
  EXPECT_EQ(reads, live);
  EXPECT_EQ(metric(m, "monitor_live_subscribers"), 10);
  for (auto& c : clients) EXPECT_FALSE(c->closed);
}

TEST_F(Live, NoSubscriberNoRead) {
  seedRows(*mongo, "faculty", 1, 10, "Ann", "pending");
  auto& m = startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "100"}});
  {
    LiveClient c(m.port());
    ASSERT_TRUE(c.next());
    ASSERT_TRUE(c.next());
  }
  ASSERT_TRUE(awaitMetric(m, "monitor_live_subscribers", 0));
  const double live = metric(m, "monitor_live_reads_total");
  // Ten intervals with no one watching.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(metric(m, "monitor_live_reads_total"), live);
}

// A page that opens after every other has gone is shown the rows as they are now, not the read
// made for the pages before it: the reader has not waked since they went (its interval is far
// longer than the test), so only the subscription can tell it.
TEST_F(Live, ANewcomerAfterEveryPageHasGoneGetsAFreshRead) {
  mongo->insertJson("faculty", {row(1, "failed")});
  auto& m = startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "60000"}});
  {
    LiveClient gone(m.port());
    auto first = gone.next();
    ASSERT_TRUE(first);
    ASSERT_NE(first->find("\"status\":\"failed\""), std::string::npos) << *first;
  }
  ASSERT_TRUE(awaitMetric(m, "monitor_live_subscribers", 0));
  mongo->drop("faculty");
  mongo->insertJson("faculty", {row(1, "done"), row(2, "pending")});
  const double live0 = metric(m, "monitor_live_reads_total");
  LiveClient c(m.port());
  auto first = c.next();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"count\":2,"), std::string::npos) << *first;
  EXPECT_NE(first->find("{\"srNo\":1,"), std::string::npos) << *first;
  EXPECT_EQ(first->find("\"status\":\"failed\""), std::string::npos) << *first;
  EXPECT_NE(first->find("\"stats\":{\"total\":2,\"pending\":1,\"inProgress\":0,\"done\":1,"),
            std::string::npos)
      << *first;
  EXPECT_EQ(metric(m, "monitor_live_reads_total"), live0 + 1);
}

TEST_F(Live, AnActionReachesEverySubscriberAtOnce) {
  mongo->insertJson("faculty", {row(1, "done"), row(2, "failed"), row(3, "pending")});
  // An interval far longer than the test: only the action can bring the next event.
  auto& m = startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "60000"}});
  LiveClient a(m.port()), b(m.port());
  auto firstA = a.next(), firstB = b.next();
  ASSERT_TRUE(firstA && firstB);
  // The first event is the whole list, with the counts and overview of the same read.
  for (const auto& first : {*firstA, *firstB}) {
    EXPECT_NE(first.find("\"rows\":[{\"srNo\":1,"), std::string::npos) << first;
    EXPECT_NE(first.find("\"stats\":{\"total\":3,\"pending\":1,\"inProgress\":0,\"done\":1,"
                         "\"failed\":1,"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("\"overview\":{\"active\":\"faculty\",\"faculty\":{\"done\":1,"
                         "\"failed\":1,\"in_progress\":0,\"pending\":1,\"total\":3},"
                         "\"student\":{\"done\":0,"),
              std::string::npos)
        << first;
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(m.post("/api/retry?srNo=2").status, 200);
  for (LiveClient* c : {&a, &b}) {
    auto event = c->next(5s);
    ASSERT_TRUE(event);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, 1s);
    // Only the retried row, at its place, with the counts and the action of the same read.
    EXPECT_NE(event->find("\"changes\":[[1,{\"srNo\":2,"), std::string::npos) << *event;
    EXPECT_EQ(event->find("\"srNo\":1,"), std::string::npos) << *event;
    EXPECT_NE(event->find("\"pending\":2,\"inProgress\":0,\"done\":1,\"failed\":0"),
              std::string::npos)
        << *event;
    EXPECT_NE(event->find("\"action\":\"retry\""), std::string::npos) << *event;
  }
}

TEST_F(Live, AStalledSubscriberIsDroppedAndItsQueueFreed) {
  seedRows(*mongo, "faculty", 1, 4000, "Ann", "pending");
  auto& m = startMonitor(
      {}, {{"MONITOR_LIVE_INTERVAL_MS", "200"}, {"MONITOR_WRITE_STALL_TIMEOUT_MS", "600"}});
  // A subscriber that reads, all the while.
  std::atomic<int> healthyEvents = 0;
  std::atomic<bool> stop = false;
  std::atomic<bool> healthyClosed = false;
  std::thread healthy([&] {
    LiveClient c(m.port());
    while (!stop) {
      if (c.next(200ms)) ++healthyEvents;
      if (c.closed) break;
    }
    healthyClosed = c.closed;
  });
  ASSERT_TRUE(awaitMetric(m, "monitor_live_subscribers", 1));
  {
    // A whole list (about 600 KB) into a 4 KiB window that is never read.
    LiveClient stalled(m.port(), "", 4096);
    // The reply's head comes once the stream is subscribed (a wait for the count of two could
    // miss it on a loaded machine, where a scrape may take longer than the stall deadline).
    ASSERT_TRUE(stalled.head());
    EXPECT_TRUE(awaitMetric(m, "monitor_live_subscribers", 1));
    EXPECT_TRUE(awaitMetric(m, "monitor_live_queued_bytes", 0));
    // It was the stalled one that went: read now, its stream ends.
    EXPECT_FALSE(stalled.fill([] { return false; }, 10s));
    EXPECT_TRUE(stalled.closed);
  }
  // The other subscriber went on all the while.
  const int seen = healthyEvents;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (healthyEvents < seen + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  stop = true;
  healthy.join();
  EXPECT_GE(healthyEvents, seen + 3);
  EXPECT_FALSE(healthyClosed);
}

// What one event says of its rows: its read, the read its changes are against ("" for a whole
// list), and whether it is the whole list.
struct EventRows {
  std::string seq, base;
  bool whole = false;
};
EventRows eventRows(const std::string& event) {
  auto quoted = [&](const std::string& key) {
    const auto at = event.find("\"" + key + "\":\"");
    if (at == std::string::npos) return std::string();
    const auto from = at + key.size() + 4;
    return event.substr(from, event.find('"', from) - from);
  };
  return {quoted("seq"), quoted("base"), event.find(",\"rows\":") != std::string::npos};
}

// A subscriber that takes nothing for a while, as rows change: what waits for it stays within the
// bound, and when it reads again every list of changes it gets is against the event before it, a
// whole list having come in place of the queue that could not grow.
TEST_F(Live, ASlowSubscriberIsSentTheWholeListRatherThanALongerQueue) {
  seedRows(*mongo, "faculty", 1, 4000, "Ann", "pending");
  constexpr size_t kBound = 16384;
  auto& m = startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "100"},
                              {"MONITOR_LIVE_QUEUE_BYTES", std::to_string(kBound)}});
  std::atomic<bool> stop = false;
  std::thread worker([&] {
    mongoc_collection_t* coll = mongoc_client_get_collection(mongo->client(), "vorn", "faculty");
    for (int k = 0; !stop; ++k) {
      bson_t* filter = BCON_NEW("_id", BCON_INT32(1 + k % 4000));
      bson_t* update = BCON_NEW("$set", "{", "attempts", BCON_INT32(100 + k), "}");
      mongoc_collection_update_one(coll, filter, update, nullptr, nullptr, nullptr);
      bson_destroy(filter);
      bson_destroy(update);
      std::this_thread::sleep_for(20ms);
    }
    mongoc_collection_destroy(coll);
  });
  // A whole list (about 600 KB) into a 4 KiB window, not read for a second and a half.
  LiveClient slow(m.port(), "", 4096);
  ASSERT_TRUE(slow.head());
  double mostQueued = 0;
  const double live0 = metric(m, "monitor_live_reads_total");
  for (auto until = std::chrono::steady_clock::now() + 1500ms;
       std::chrono::steady_clock::now() < until;) {
    mostQueued = std::max(mostQueued, metric(m, "monitor_live_queued_bytes"));
    std::this_thread::sleep_for(30ms);
  }
  const double readsWhileStalled = metric(m, "monitor_live_reads_total") - live0;
  std::vector<EventRows> events;
  size_t wholeBytes = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < until;) {
    auto event = slow.next(2s);
    ASSERT_TRUE(event) << "after " << events.size() << " events";
    events.push_back(eventRows(*event));
    if (events.back().whole) wholeBytes = std::max(wholeBytes, event->size());
  }
  stop = true;
  worker.join();
  // Reads went on for it, each a change of a row, and far more than the bound would hold.
  EXPECT_GE(readsWhileStalled, 5);
  ASSERT_GE(events.size(), 5u);
  ASSERT_TRUE(events.front().whole);
  size_t wholes = 0;
  for (size_t i = 1; i < events.size(); ++i) {
    if (events[i].whole) {
      ++wholes;
      continue;
    }
    EXPECT_EQ(events[i].base, events[i - 1].seq) << "event " << i;
  }
  EXPECT_GE(wholes, 1u);
  // A whole list goes into an empty queue whatever its size; beside it nothing more.
  EXPECT_GT(mostQueued, 0);
  EXPECT_LE(mostQueued, static_cast<double>(wholeBytes + kBound));
}

TEST_F(Live, AsksOfASubscriber) {
  mongo->insertJson("faculty", {row(1, "done"), row(2, "failed")});
  auto& m = startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "60000"}});
  LiveClient c(m.port());
  ASSERT_TRUE(c.next());
  ASSERT_FALSE(c.id.empty());
  struct Case {
    std::string query;
    int status;
    bool event;  // an event comes at once
    bool whole;  // with the whole list
  };
  const std::vector<Case> cases = {
      {"sub=" + c.id + "&ask=whole", 200, true, true},
      {"sub=" + c.id + "&ask=hidden", 200, false, false},
      // Shown again: what changed since its last event, at once (nothing has).
      {"sub=" + c.id + "&ask=shown", 200, true, false},
      {"sub=" + c.id + "&ask=shown", 200, false, false},
      {"sub=" + c.id + "&ask=everything", 400, false, false},
      {"sub=0123&ask=whole", 404, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    EXPECT_EQ(m.get("/api/live?" + k.query).status, k.status);
    auto event = c.next(k.event ? 5000ms : 300ms);
    EXPECT_EQ(event.has_value(), k.event);
    if (event) {
      EXPECT_EQ(event->find("\"rows\":[{\"srNo\":1,") != std::string::npos, k.whole) << *event;
      EXPECT_EQ(event->find("\"changes\":[]") != std::string::npos, !k.whole) << *event;
    }
  }
}

TEST_F(Live, StreamsCarrySignInAndAViewerStillMayNotAct) {
  TempDir dir;
  EXPECT_TRUE(monitor::initCrypto());
  const std::string file = dir.path() + "/users";
  std::ofstream(file) << "alice:operator:" << *monitor::hashPassword("op-secret") << "\n"
                      << "bob:viewer:" << *monitor::hashPassword("view-secret") << "\n";
  mongo->insertJson("faculty", {row(1, "failed")});
  auto& m = startMonitor({"-users", file}, {{"MONITOR_LIVE_INTERVAL_MS", "300"}});
  const std::string viewer =
      "Authorization: Basic " + monitor::encodeBase64("bob:view-secret") + "\r\n";
  {
    LiveClient anonymous(m.port());
    auto head = anonymous.head();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 401")) << *head;
  }
  LiveClient bob(m.port(), viewer);
  auto head = bob.head();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
  EXPECT_NE(head->find("Content-Type: text/event-stream"), std::string::npos) << *head;
  ASSERT_TRUE(bob.next());
  auto refused =
      httpRequest(m.port(), "POST", "/api/retry?srNo=1",
                  {{"Authorization", "Basic " + monitor::encodeBase64("bob:view-secret")}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(mongo->field("faculty", 1, "status"), "\"failed\"");
  auto after = bob.next(5s);
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("\"failed\":1"), std::string::npos) << *after;
}

TEST_F(Live, TheReadEndpointsKeepTheirBytesAndTheirOwnReads) {
  mongo->insertJson("faculty", {row(1, "done"), row(2, "failed"), row(3, "in_progress")});
  mongo->insertJson("student", {row(7, "pending")});
  auto& m = startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "250"}});
  const std::vector<std::string> targets = {"/api/rows", "/api/stats-all", "/api/rows?since="};
  // A delta's token names its read, and so differs from read to read; all after it is the same.
  auto sansToken = [](std::string body) {
    if (body.starts_with("{\"token\":")) body.erase(0, body.find(",\"count\""));
    return body;
  };
  std::map<std::string, std::string> before;
  for (const auto& t : targets) before[t] = m.get(t).body;
  const std::string statsBefore = m.get("/api/stats").body;
  LiveClient c(m.port());
  ASSERT_TRUE(c.next());
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    // Each still has a read of its own, begun after it arrived, whatever the feed reads.
    const double reads = metric(m, "monitor_rows_reads_total");
    auto reply = m.get(t);
    EXPECT_EQ(sansToken(reply.body), sansToken(before[t]));
    if (t != "/api/stats-all") {
      EXPECT_GE(metric(m, "monitor_rows_reads_total"), reads + 1);
    }
  }
  // /api/stats names the time of its read; all before it is the same.
  const std::string stats = m.get("/api/stats").body;
  EXPECT_EQ(stats.substr(0, stats.find("\"updated\"")),
            statsBefore.substr(0, statsBefore.find("\"updated\"")));
}

// Rows one of whose fields cannot be decoded, each among good rows: the bad row's document, the
// key named and the reply /api/rows and /api/stats give for it (the same text for both).
struct BadRow {
  std::string name;
  std::string doc;  // _id 2, in progress
  std::string key;
  std::string error;
  bool stale;  // whether its claim is stale: an unreadable claim time never ages
};

// A claim a minute old (not stale), to the millisecond: as extended JSON and as the monitor
// writes it.
struct RecentClaim {
  std::string json;
  std::string text;
};
RecentClaim recentClaim() {
  static const RecentClaim claim = [] {
    const auto now = std::chrono::system_clock::now() - 60s;
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return RecentClaim{
        R"({"$date":{"$numberLong":")" + std::to_string(int64_t{secs} * 1000 + 123) + R"("}})",
        std::string(text) + ".123Z"};
  }();
  return claim;
}

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The JSON object the monitor gives for the row of inProgressRow, as read: `srNo` and the claim
// time as decoded, and the mark of an unreadable row (empty for none).
std::string inProgressJson(int64_t srNo, std::string_view claimedAt, int64_t attempts,
                           const std::string& mark) {
  return R"({"srNo":)" + std::to_string(srNo) +
         R"(,"firstName":"Bea","lastName":"Bad","email":"bea@x.edu","status":"in_progress",)"
         R"("claimedBy":"node-9/1","claimedAt":")" +
         std::string(claimedAt) + R"(","doneAt":")" + std::string(kZeroTime) + R"(","attempts":)" +
         std::to_string(attempts) + R"(,"error":"","updatedAt":")" + std::string(kZeroTime) + "\"" +
         mark + "}";
}

std::string inProgressRow(const std::string& srNo, const std::string& claimedAt,
                          const std::string& attempts) {
  return R"({"_id":2,"srNo":)" + srNo +
         R"(,"firstName":"Bea","lastName":"Bad","email":"bea@x.edu","status":"in_progress",)"
         R"("claimedBy":"node-9/1","claimedAt":)" +
         claimedAt + R"(,"attempts":)" + attempts + "}";
}

std::vector<BadRow> badRows() {
  const std::string recent = recentClaim().json;
  return {
      {"claimedAt text", inProgressRow("2", R"("garbage")", "1"), "claimedAt",
       "error decoding key claimedAt: cannot decode string \"garbage\" into a date-time: not an "
       "RFC 3339 time",
       true},
      {"claimedAt double", inProgressRow("2", "1.5", "1"), "claimedAt",
       "error decoding key claimedAt: cannot decode double into a date-time", true},
      {"claimedAt boolean", inProgressRow("2", "true", "1"), "claimedAt",
       "error decoding key claimedAt: cannot decode boolean into a date-time", true},
      {"attempts text", inProgressRow("2", recent, R"("1")"), "attempts",
       "error decoding key attempts: cannot decode string into a 64-bit integer", false},
      {"srNo text", inProgressRow(R"("two")", recent, "1"), "srNo",
       "error decoding key srNo: cannot decode string into a 64-bit integer", false},
  };
}

// The strict endpoints fail on an unreadable row as they always have: 500 and the decoding error
// of the first such row, as plain text.
void expectStrictFailure(MonitorProcess& m, const std::string& error) {
  for (const std::string path : {"/api/rows", "/api/stats", "/api/rows?since="}) {
    SCOPED_TRACE(path);
    auto reply = m.get(path);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, error + "\n");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Live, AnUnreadableRowFailsTheStrictEndpointsAsBefore) {
  for (const auto& bad : badRows()) {
    SCOPED_TRACE(bad.name);
    mongo->drop("faculty");
    mongo->insertJson("faculty", {row(1, "done"), bad.doc, row(3, "failed"), row(4, "pending"),
                                  // A later unreadable row: the first one's error is the one given.
                                  R"({"_id":5,"srNo":5,"status":"pending","attempts":"many"})"});
    if (!monitor) startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "200"}});
    expectStrictFailure(*monitor, bad.key == "srNo" ? "error decoding key attempts: cannot "
                                                      "decode string into a 64-bit integer"
                                                    : bad.error);
  }
}

// The next event (bounded) for which `want` holds; the last one seen, if none does.
template <class Want>
std::optional<std::string> awaitEvent(LiveClient& c, Want want,
                                      std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!event) break;
    if (want(*event)) return event;
    last = event;
  }
  return last;
}

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void replaceRow(testing_support::Mongo& mongo, int id, const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  ASSERT_NE(doc, nullptr) << error.message;
  bson_t* filter = BCON_NEW("_id", BCON_INT32(id));
  mongoc_collection_t* coll = mongoc_client_get_collection(mongo.client(), "vorn", "faculty");
  const bool ok = mongoc_collection_replace_one(coll, filter, doc, nullptr, nullptr, &error);
  mongoc_collection_destroy(coll);
  bson_destroy(filter);
  bson_destroy(doc);
  ASSERT_TRUE(ok) << error.message;
}

// The row JSON of row(id, status), as the monitor writes it.
std::string goodJson(int id, const std::string& status) {
  return "{\"srNo\":" + std::to_string(id) +
         R"(,"firstName":"F","lastName":"L","email":"f@x.edu","status":")" + status +
         R"(","claimedBy":"","claimedAt":")" + std::string(kZeroTime) + R"(","doneAt":")" +
         std::string(kZeroTime) + R"(","attempts":1,"error":"","updatedAt":")" +
         std::string(kZeroTime) + "\"}";
}

TEST_F(Live, AnUnreadableRowIsShownMarkedAndEverythingElseStaysLive) {
  const RecentClaim recent = recentClaim();
  for (const auto& bad : badRows()) {
    SCOPED_TRACE(bad.name);
    mongo->drop("faculty");
    mongo->insertJson("faculty", {row(1, "done"), bad.doc, row(3, "failed"), row(4, "pending")});
    if (!monitor) startMonitor({}, {{"MONITOR_LIVE_INTERVAL_MS", "200"}});
    MonitorProcess& m = *monitor;
    // What could be read of the row, in its place (a srNo that cannot be read is 0), marked.
    const bool srNoBad = bad.key == "srNo";
    const std::string mark = ",\"unreadable\":{\"key\":" + jsonText(bad.key) +
                             ",\"error\":" + jsonText(bad.error) + ",\"id\":\"2\"}";
    const std::string marked =
        inProgressJson(srNoBad ? 0 : 2, bad.key == "claimedAt" ? kZeroTime : recent.text,
                       bad.key == "attempts" ? 0 : 1, mark);
    LiveClient c(m.port());
    auto event = awaitEvent(c, [&](const std::string& e) { return e.find(mark) != e.npos; });
    ASSERT_TRUE(event);
    // The first event may be the list of an earlier case's read, this one then a delta to it: the
    // whole list, at once.
    if (event->find("\"rows\":[") == std::string::npos) {
      ASSERT_EQ(m.get("/api/live?sub=" + c.id + "&ask=whole").status, 200);
      event = c.next(5s);
      ASSERT_TRUE(event);
    }
    EXPECT_NE(event->find(marked), std::string::npos) << *event;
    EXPECT_EQ(occurrences(*event, "\"unreadable\":{"), 1u) << *event;
    // Every other row as it is, in srNo order.
    const size_t one = event->find(goodJson(1, "done")), three = event->find(goodJson(3, "failed")),
                 four = event->find(goodJson(4, "pending"));
    EXPECT_NE(one, std::string::npos) << *event;
    EXPECT_TRUE(one < three && three < four) << *event;
    EXPECT_NE(event->find("\"count\":4,"), std::string::npos) << *event;
    // The row counts under the status it was read with, and as unreadable.
    EXPECT_NE(event->find("\"stats\":{\"total\":4,\"pending\":1,\"inProgress\":1,\"done\":1,"
                          "\"failed\":1,\"nodes\":{\"node-9/1\":1},\"updated\":"),
              std::string::npos)
        << *event;
    EXPECT_NE(event->find(",\"unreadable\":1},\"overview\":{\"active\":\"faculty\",\"faculty\":{"
                          "\"done\":1,\"failed\":1,\"in_progress\":1,\"pending\":1,\"total\":4}"),
              std::string::npos)
        << *event;
    // The stale claims of the metrics follow the one rule, as the page does: an unreadable claim
    // time is written as never set, which the page takes as stale.
    EXPECT_EQ(parseExposition(m.get("/metrics").body)
                  .value("vorn_queue_stale_claims", {{"collection", "faculty"}}),
              bad.stale ? 1 : 0);
    expectStrictFailure(m, bad.error);

    // Fixed in the database: the next read drops the mark, as a change of that row alone when
    // it keeps its place.
    replaceRow(*mongo, 2, inProgressRow("2", recent.json, "1"));
    const std::string fixed = inProgressJson(2, recent.text, 1, "");
    auto after =
        awaitEvent(c, [&](const std::string& e) { return e.find(",\"unreadable\":0}") != e.npos; });
    ASSERT_TRUE(after);
    EXPECT_NE(after->find(fixed), std::string::npos) << *after;
    EXPECT_EQ(after->find("\"unreadable\":{"), std::string::npos) << *after;
    if (!srNoBad) {
      EXPECT_NE(after->find("\"changes\":[[1," + fixed + "]]"), std::string::npos) << *after;
    }
    EXPECT_EQ(m.get("/api/rows").status, 200);
    auto stats = m.get("/api/stats");
    EXPECT_EQ(stats.status, 200);
    EXPECT_TRUE(stats.body.starts_with(
        R"({"total":4,"pending":1,"inProgress":1,"done":1,"failed":1,"nodes":{"node-9/1":1},"updated":)"))
        << stats.body;
    EXPECT_EQ(stats.body.find("unreadable"), std::string::npos) << stats.body;
    EXPECT_EQ(parseExposition(m.get("/metrics").body)
                  .value("vorn_queue_stale_claims", {{"collection", "faculty"}}),
              0);
  }
}

TEST_F(Live, StreamsBehindTheTrustedProxy) {
  mongo->insertJson("faculty", {row(1, "failed")});
  auto& m = startMonitor({"-proxy-header", "X-Remote-User", "-proxy-from", "127.0.0.1"},
                         {{"MONITOR_LIVE_INTERVAL_MS", "300"}});
  LiveClient carol(m.port(), "X-Remote-User: carol\r\n");
  auto head = carol.head();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
  ASSERT_TRUE(carol.next());
  ASSERT_TRUE(carol.next(5s));
  // Without the header from the proxy, no one is named: refused.
  LiveClient nobody(m.port());
  auto refused = nobody.head();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 403")) << *refused;
}

TEST_F(Live, StreamsOverTls) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  mongo->insertJson("faculty", {row(1, "failed"), row(2, "done")});
  MonitorProcess m(db().uri(), {"-tls-cert", cert, "-tls-key", key}, true,
                   {{"MONITOR_LIVE_INTERVAL_MS", "200"}});
  ASSERT_TRUE(m.waitForStderr("monitor serving https://", 30s)) << m.log();

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  beast::get_lowest_layer(stream).expires_after(20s);
  beast::error_code ec;
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(m.port())),
      ec);
  ASSERT_FALSE(ec) << ec.message();
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string request = "GET /api/live HTTP/1.1\r\nHost: localhost\r\n\r\n";
  asio::write(stream, asio::buffer(request), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The header, the whole list, then events of later reads, as over plain TCP.
  std::string got;
  char buf[65536];
  auto events = [&] {
    size_t n = 0;
    for (size_t at = got.find("data: {"); at != std::string::npos; at = got.find("data: {", at + 1))
      ++n;
    return n;
  };
  while (events() < 3 && !ec) got.append(buf, stream.read_some(asio::buffer(buf), ec));
  ASSERT_FALSE(ec) << ec.message() << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("\"rows\":[{\"srNo\":1,"), std::string::npos);
  EXPECT_NE(got.find("\"changes\":[]"), std::string::npos);
}

}  // namespace
