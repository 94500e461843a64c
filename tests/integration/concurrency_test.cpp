// Many clients at once while the active collection is switched back and forth: every reply is
// whole and belongs to one collection.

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

// Eight workers poll three endpoints, each over its own keep-alive connection, while one more
// thread switches the collection. The replies counter ties the two sides together: each worker
// reply wakes the switching thread for another flip. Workers only record faults and tallies under
// a shared mutex; the main thread turns them into test results once all have been joined.
class Concurrency : public ApiTest {};

// A keep-alive HTTP/1.1 connection to the monitor; reconnects when the server has closed it.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}

  // Makes up to two attempts, each with a fresh parser, since a parser holds one message. A failed
  // connect gives up at once, while a failed write or read drops the stream and goes round again.
  // The request may thus be sent twice, which suits the calls here: reads, and a switch that names
  // its target collection. Only ok, status and body of the reply are set.
  std::optional<HttpReply> get(const std::string& target, std::chrono::seconds timeout = 60s) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!stream_ && !connect()) return std::nullopt;
      beast::error_code ec;
      stream_->expires_after(timeout);
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
      http::write(*stream_, req, ec);
      http::response_parser<http::string_body> parser;
      // Raises Beast's default limit on a response body to 4 GiB, so that a long reply isn't
      // reported as an error.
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
      // Without keep-alive the server closes after this reply, so the next get() must start with
      // connect().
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
    // Bytes left over from the previous connection would otherwise be parsed as the start of the
    // next reply.
    buffer_.clear();
    return stream_.has_value();
  }

  int port_;
  // Declared before stream_, which refers to it, so that it is destroyed after the stream.
  asio::io_context io_;
  std::optional<beast::tcp_stream> stream_;
  // Kept between requests because a read may take in more bytes than the one message needs.
  beast::flat_buffer buffer_;
};

// The serial numbers and first names of a /api/rows body, in order; nothing when the body is not
// a whole JSON array of row objects.
struct RowsSeen {
  std::vector<int64_t> srNos;
  std::vector<std::string> firstNames;
};
// Checks both ends of the body, then steps from one row's opening key to the next, so the two
// vectors grow in step. An empty collection's "null" body gives nothing. A name ends at the next
// quote, which is enough for the seeded "F" and "S" but not for names holding escaped quotes.
std::optional<RowsSeen> scanRows(const std::string& body) {
  if (!body.starts_with("[{\"srNo\":") || !body.ends_with("}]\n")) return std::nullopt;
  RowsSeen seen;
  const std::string srKey = "{\"srNo\":", nameKey = ",\"firstName\":\"";
  for (size_t pos = body.find(srKey); pos != std::string::npos; pos = body.find(srKey, pos + 1)) {
    int64_t srNo = 0;
    const char* digits = body.data() + pos + srKey.size();
    if (std::from_chars(digits, body.data() + body.size(), srNo).ec != std::errc{})
      return std::nullopt;
    seen.srNos.push_back(srNo);
    const size_t name = body.find(nameKey, pos);
    if (name == std::string::npos) return std::nullopt;
    const size_t start = name + nameKey.size();
    seen.firstNames.push_back(body.substr(start, body.find('"', start) - start));
  }
  return seen;
}

// Stops at the key of the time stamp, whose value differs between replies, so this can only be
// compared as a prefix.
const std::string kFacultyStats =
    R"({"total":50,"pending":50,"inProgress":0,"done":0,"failed":0,"nodes":{},"updated":)";
const std::string kStudentStats =
    R"({"total":30,"pending":0,"inProgress":0,"done":30,"failed":0,"nodes":{},"updated":)";
// The last brace closes the whole object; the test puts the opening brace and the "active" member
// in front.
const std::string kBothCounts =
    R"("faculty":{"done":0,"failed":0,"in_progress":0,"pending":50,"total":50},)"
    R"("student":{"done":30,"failed":0,"in_progress":0,"pending":0,"total":30}})";

TEST_F(Concurrency, SwitchingWhileServingGivesWholeRepliesOfOneCollection) {
  // The serial ranges 1 to 50 and 1001 to 1030 don't overlap, and names, statuses and row counts
  // differ too, so a reply mixing the two collections can match neither expectation.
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
      // Starts with student, then alternates. Only switches confirmed by the reply body are
      // counted.
      const std::string coll = i % 2 ? "faculty" : "student";
      auto r = c.get("/api/switch?coll=" + coll, 10s);
      if (r && r->status == 200 && r->body == coll + "\n") ++flips;
      // Sleeps only while the count still equals the value read above; a reply that arrived during
      // the switch lets it go on at once.
      replies.wait(seenReplies);
    }
  });

  std::mutex mu;
  std::vector<std::string> faults;
  std::map<std::string, int> seen;  // what kind of reply, how many
  auto fault = [&](const std::string& what, const HttpReply* r) {
    std::lock_guard lock(mu);
    // Keeps the first 20 faults and 300 characters of each body, so a broken run stays readable.
    if (faults.size() < 20) faults.push_back(what + (r ? ": " + r->body.substr(0, 300) : ""));
  };
  auto count = [&](const std::string& kind) {
    std::lock_guard lock(mu);
    ++seen[kind];
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the workers run.
    workers.emplace_back([&, t] {
      std::optional<Connection> c;
      for (int i = 0; i < kRequestsPerThread; ++i) {
        // Opens a new connection at requests 0, 50, 100 and 150, so the run covers fresh
        // connections as well as reused ones.
        if (i % kRequestsPerConnection == 0) c.emplace(m.port());
        // The offset by t makes workers at the same step ask different endpoints: at i = 0, worker
        // 0 asks for rows, worker 1 for stats and worker 2 for stats-all.
        const int which = (i + t) % 3;
        const std::string target = which == 0   ? "/api/rows"
                                   : which == 1 ? "/api/stats"
                                                : "/api/stats-all";
        auto r = c->get(target);
        // Counted before the reply is checked, so that failed requests also keep the switching
        // thread moving.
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
          // Comparing whole vectors catches missing, repeated and reordered rows as well as
          // foreign ones.
          const bool isFaculty =
              rows && rows->srNos == faculty &&
              std::ranges::all_of(rows->firstNames, [](auto& n) { return n == "F"; });
          const bool isStudent =
              rows && rows->srNos == student &&
              std::ranges::all_of(rows->firstNames, [](auto& n) { return n == "S"; });
          if (!isFaculty && !isStudent) fault("rows neither all faculty nor all student", &*r);
          // A body matching neither collection is tallied as student, but its fault has already
          // been recorded and fails the test.
          count(isFaculty ? "rows faculty" : "rows student");
        } else if (which == 1) {
          const bool isFaculty = r->body.starts_with(kFacultyStats);
          const bool isStudent = r->body.starts_with(kStudentStats);
          // The ending closes the time stamp's string and the object, so a reply cut off after the
          // matching prefix is still caught.
          if ((!isFaculty && !isStudent) || !r->body.ends_with("\"}\n")) fault("stats", &*r);
          count(isFaculty ? "stats faculty" : "stats student");
        } else {
          // This reply holds no time stamp, so it is compared whole.
          const bool isFaculty = r->body == R"({"active":"faculty",)" + kBothCounts + "\n";
          const bool isStudent = r->body == R"({"active":"student",)" + kBothCounts + "\n";
          if (!isFaculty && !isStudent) fault("stats-all", &*r);
          count(isFaculty ? "stats-all faculty" : "stats-all student");
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Must come before the last increment. If the switching thread had read 1600, the step to 1601
  // ends its wait; if it reads 1601, it already sees stop. Without the increment it could sleep
  // for good and join() would hang.
  stop = true;
  ++replies;
  replies.notify_all();
  flipper.join();

  // All threads have been joined, so faults and seen are read without the lock from here on.
  for (const auto& f : faults) ADD_FAILURE() << f;
  int total = 0;
  for (const auto& [kind, n] : seen) total += n;
  // 8 × 200 = 1600 tallies; a request with no reply or a status other than 200 leaves the sum
  // short.
  EXPECT_EQ(total, kThreads * kRequestsPerThread);
  // The switch really happened in between: both collections were served by each endpoint.
  EXPECT_GT(flips.load(), 10);
  for (const std::string kind : {"rows", "stats", "stats-all"}) {
    SCOPED_TRACE(kind);
    // Indexing adds a missing kind with the value 0, so a kind never seen fails here and shows as
    // "=0" in the summary.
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

}  // namespace
