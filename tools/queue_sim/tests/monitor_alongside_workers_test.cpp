// The monitor's maintenance writes while simulated worker nodes claim and finish rows: reclaim and
// retry-all are sent over and over, the active collection is switched back and forth, and every
// read in between must show the whole queue. Afterwards every seeded row must still be there,
// whole, with exactly one status, and every field the monitor may not write must hold exactly the
// value its last legitimate writer (the seed or a worker, from the workers' own ledger) left.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "fixtures.hpp"
#include "helpers.hpp"
#include "worker.hpp"

namespace queue_sim {
namespace {

using namespace std::chrono_literals;
using testing_support::MonitorProcess;

constexpr int kRows = 240;
const std::vector<std::string> kColls = {"faculty", "student"};
const std::set<std::string> kStatuses = {"pending", "in_progress", "done", "failed"};

// What a row was seeded as. Every eighth row from 3 failed, every eighth from 6 claimed by a node
// that vanished more than 15 minutes ago, every eighth from 0 done, row 1 claimed 5 minutes ago
// (too recently to reclaim, so it must come through untouched), the rest pending.
enum class Seeded { Pending, Failed, StaleClaim, FreshClaim, Done };

Seeded seededAs(int srNo) {
  if (srNo == 1) return Seeded::FreshClaim;
  switch (srNo % 8) {
    case 3:
      return Seeded::Failed;
    case 6:
      return Seeded::StaleClaim;
    case 0:
      return Seeded::Done;
    default:
      return Seeded::Pending;
  }
}

void seedRow(int srNo, int64_t now, bson_t* doc) {
  BSON_APPEND_INT32(doc, "_id", srNo);
  BSON_APPEND_INT32(doc, "srNo", srNo);
  const std::string name = "Person " + std::to_string(srNo);
  const std::string email = "person" + std::to_string(srNo) + "@example.edu";
  BSON_APPEND_UTF8(doc, "name", name.c_str());
  BSON_APPEND_UTF8(doc, "email", email.c_str());
  const int64_t hour = 3'600'000;
  switch (seededAs(srNo)) {
    case Seeded::Pending:
      BSON_APPEND_UTF8(doc, "status", "pending");
      BSON_APPEND_INT32(doc, "attempts", 0);
      break;
    case Seeded::Failed: {
      const std::string error = "seeded failure " + std::to_string(srNo);
      BSON_APPEND_UTF8(doc, "status", "failed");
      BSON_APPEND_UTF8(doc, "claimedBy", "old-node/7");
      BSON_APPEND_DATE_TIME(doc, "claimedAt", now - 3 * hour);
      BSON_APPEND_UTF8(doc, "error", error.c_str());
      BSON_APPEND_INT32(doc, "attempts", 2);
      break;
    }
    case Seeded::StaleClaim: {
      const std::string node = "ghost-" + std::to_string(srNo) + "/4242";
      const std::string error = "left by a previous attempt " + std::to_string(srNo);
      BSON_APPEND_UTF8(doc, "status", "in_progress");
      BSON_APPEND_UTF8(doc, "claimedBy", node.c_str());
      BSON_APPEND_DATE_TIME(doc, "claimedAt", now - (16 + srNo % 50) * 60'000);
      BSON_APPEND_UTF8(doc, "error", error.c_str());
      BSON_APPEND_INT32(doc, "attempts", 1);
      break;
    }
    case Seeded::FreshClaim:
      BSON_APPEND_UTF8(doc, "status", "in_progress");
      BSON_APPEND_UTF8(doc, "claimedBy", "slow-node/31");
      BSON_APPEND_DATE_TIME(doc, "claimedAt", now - 5 * 60'000);
      BSON_APPEND_UTF8(doc, "error", "still being worked on");
      BSON_APPEND_INT32(doc, "attempts", 4);
      break;
    case Seeded::Done:
      BSON_APPEND_UTF8(doc, "status", "done");
      BSON_APPEND_UTF8(doc, "claimedBy", "old-node/7");
      BSON_APPEND_DATE_TIME(doc, "claimedAt", now - 2 * hour);
      BSON_APPEND_DATE_TIME(doc, "doneAt", now - hour);
      BSON_APPEND_UTF8(doc, "error", "");
      BSON_APPEND_INT32(doc, "attempts", 1);
      break;
  }
  BSON_APPEND_DATE_TIME(doc, "updatedAt", now - hour);
}

// The canonical extended JSON of a document.
std::string canonicalJson(const bson_t* doc) {
  char* json = bson_as_canonical_extended_json(doc, nullptr);
  std::string out(json);
  bson_free(json);
  return out;
}

// The canonical extended JSON of {"v": value} for every value under `key` in `doc`, in order: a
// field written twice would show as two entries.
std::vector<std::string> values(const bson_t* doc, const std::string& key) {
  std::vector<std::string> out;
  bson_iter_t iter;
  if (!bson_iter_init(&iter, doc)) return {"<malformed>"};
  while (bson_iter_next(&iter)) {
    if (key != bson_iter_key(&iter)) continue;
    BsonPtr one(bson_new());
    bson_append_iter(one.get(), "v", 1, &iter);
    out.push_back(canonicalJson(one.get()));
  }
  return out;
}

// The one value under `key` as the canonical extended JSON of {"v": value}, or "<missing>".
std::string value(const bson_t* doc, const std::string& key) {
  auto all = values(doc, key);
  if (all.empty()) return "<missing>";
  if (all.size() > 1) return "<" + std::to_string(all.size()) + " values>";
  return all.front();
}

// What `value` gives for a text, a date-time or a 32-bit integer.
std::string textJson(const std::string& text) {
  BsonPtr one(bson_new());
  bson_append_utf8(one.get(), "v", 1, text.data(), static_cast<int>(text.size()));
  return canonicalJson(one.get());
}

std::string dateJson(int64_t ms) {
  BsonPtr one(bson_new());
  BSON_APPEND_DATE_TIME(one.get(), "v", ms);
  return canonicalJson(one.get());
}

std::string intJson(int64_t n) {
  BsonPtr one(bson_new());
  BSON_APPEND_INT32(one.get(), "v", static_cast<int32_t>(n));
  return canonicalJson(one.get());
}

// The workers' ledger: every step they took, per collection and row, in the order taken. A row is
// worked on by one claim at a time, so its steps arrive in the order they were written.
class Ledger {
 public:
  void record(const WorkEvent& e) {
    std::lock_guard lock(mutex_);
    rows_[{e.collection, e.srNo}].push_back(e);
  }
  std::vector<WorkEvent> of(const std::string& coll, int srNo) const {
    std::lock_guard lock(mutex_);
    auto it = rows_.find({coll, srNo});
    return it == rows_.end() ? std::vector<WorkEvent>{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int64_t>, std::vector<WorkEvent>> rows_;
};

int64_t firstNumber(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("([0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

// Checks one /api/rows reply: the whole queue, in srNo order, each row with one known status.
void expectWholeRows(const std::string& body, const std::string& context) {
  SCOPED_TRACE(context);
  static const std::regex srNoRe("\"srNo\":([0-9]+)");
  static const std::regex statusRe("\"status\":\"([a-z_]*)\"");
  std::vector<int> srNos;
  for (std::sregex_iterator it(body.begin(), body.end(), srNoRe), end; it != end; ++it) {
    srNos.push_back(std::stoi((*it)[1]));
  }
  ASSERT_EQ(srNos.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(srNos[static_cast<size_t>(i)], i + 1);
  size_t statuses = 0;
  for (std::sregex_iterator it(body.begin(), body.end(), statusRe), end; it != end; ++it) {
    ++statuses;
    EXPECT_TRUE(kStatuses.contains((*it)[1])) << (*it)[1];
  }
  EXPECT_EQ(statuses, static_cast<size_t>(kRows));
}

// Checks one /api/stats reply: the counts add up to the whole queue.
void expectStatsAddUp(const std::string& body, const std::string& context) {
  SCOPED_TRACE(context + ": " + body.substr(0, 200));
  std::map<std::string, int64_t> n;
  for (const char* key : {"total", "pending", "inProgress", "done", "failed"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex(std::string("\"") + key + "\":([0-9]+)")));
    n[key] = std::stoll(m[1]);
  }
  EXPECT_EQ(n["total"], kRows);
  EXPECT_EQ(n["pending"] + n["inProgress"] + n["done"] + n["failed"], kRows);
}

TEST(MonitorAlongsideWorkers, NoRowIsLostOrCorrupted) {
  support::Database db(12);
  testing_support::Mongo seeder(db.uri());
  const int64_t seededAt = nowMillis();
  for (const auto& coll : kColls) {
    seeder.insertMany(coll, kRows, [&](int64_t i, bson_t* doc) {
      seedRow(static_cast<int>(i) + 1, seededAt, doc);
    });
  }
  std::map<std::string, std::vector<BsonPtr>> before;
  {
    ClientLease lease(db.pool());
    for (const auto& coll : kColls) before[coll] = support::allDocs(lease.get(), coll);
  }
  for (const auto& coll : kColls) ASSERT_EQ(before[coll].size(), static_cast<size_t>(kRows));

  MonitorProcess monitor(db.uri(), {"-coll", "faculty"});
  ASSERT_TRUE(monitor.waitReady()) << monitor.log();

  Ledger ledger;
  std::mutex errorsMutex;
  std::vector<std::string> workerErrors;
  WorkOptions work{.collections = kColls,
                   .workers = 6,
                   .failRate = 0.3,
                   .abandonRate = 0.05,
                   .minHold = 5ms,
                   .maxHold = 60ms,
                   .idlePoll = 50ms,
                   .errorBackoff = 200ms,
                   .randomSeed = 2026,
                   .onEvent = [&](const WorkEvent& e) { ledger.record(e); }};
  Simulation sim(db.pool(), work, [&](std::string_view message) {
    std::lock_guard lock(errorsMutex);
    workerErrors.emplace_back(message);
  });

  // The monitor's side: rounds of reclaim and retry-all on the active collection, with whole
  // reads in between, switching the collection every other round.
  std::map<std::string, int64_t> reclaimed, retried;
  std::map<std::string, int> rounds;
  std::string active = "faculty";
  // At least 12 s and until the workers have done enough of everything to make the checks below
  // mean something (slow builds such as the sanitizers' take longer), but never past 120 s.
  const auto start = std::chrono::steady_clock::now();
  auto enough = [&] {
    const WorkCounts c = sim.counts();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return elapsed > 120s || (elapsed >= 12s && rounds.size() == kColls.size() && c.done > 20 &&
                              c.failed > 10 && c.abandoned > 0);
  };
  for (int round = 0; !enough(); ++round) {
    if (round > 0 && round % 2 == 0) {
      active = active == "faculty" ? "student" : "faculty";
      auto sw = monitor.get("/api/switch?coll=" + active);
      ASSERT_EQ(sw.status, 200) << sw.body;
    }
    const std::string context = "round " + std::to_string(round) + " on " + active;
    auto reclaim = monitor.post("/api/reclaim");
    ASSERT_EQ(reclaim.status, 200) << context << ": " << reclaim.body;
    ASSERT_TRUE(reclaim.body.starts_with("reclaimed ")) << reclaim.body;
    reclaimed[active] += firstNumber(reclaim.body);
    auto retry = monitor.post("/api/retry?srNo=all-failed");
    ASSERT_EQ(retry.status, 200) << context << ": " << retry.body;
    ASSERT_TRUE(retry.body.starts_with("reset ")) << retry.body;
    retried[active] += firstNumber(retry.body);
    ++rounds[active];

    auto rows = monitor.get("/api/rows");
    ASSERT_EQ(rows.status, 200) << context << ": " << rows.body.substr(0, 300);
    expectWholeRows(rows.body, context);
    auto stats = monitor.get("/api/stats");
    ASSERT_EQ(stats.status, 200) << context << ": " << stats.body;
    expectStatsAddUp(stats.body, context);
    if (HasFatalFailure()) break;
  }
  sim.stop();
  const WorkCounts counts = sim.counts();
  ASSERT_FALSE(HasFatalFailure());

  {
    std::lock_guard lock(errorsMutex);
    EXPECT_TRUE(workerErrors.empty()) << workerErrors.front();
  }
  // The monitor never took back a claim a live worker held.
  EXPECT_EQ(counts.lost, 0);
  // Enough happened for the checks below to mean something.
  EXPECT_GT(counts.done, 20);
  EXPECT_GT(counts.failed, 10);
  EXPECT_GT(counts.abandoned, 0);
  for (const auto& coll : kColls) EXPECT_GE(rounds[coll], 2) << coll;

  ClientLease lease(db.pool());
  int64_t rowsChecked = 0;
  for (const auto& coll : kColls) {
    SCOPED_TRACE(coll);
    auto after = support::allDocs(lease.get(), coll);
    ASSERT_EQ(after.size(), static_cast<size_t>(kRows));
    int64_t staleClaims = 0, seededFailed = 0, workerFailed = 0, finalFailed = 0;
    std::map<std::string, int64_t> byStatus;
    for (int srNo = 1; srNo <= kRows; ++srNo) {
      SCOPED_TRACE("srNo " + std::to_string(srNo));
      const bson_t* old = before[coll][static_cast<size_t>(srNo - 1)].get();
      const bson_t* now = after[static_cast<size_t>(srNo - 1)].get();
      ASSERT_EQ(value(now, "_id"), intJson(srNo));
      // Fields nobody writes.
      for (const char* key : {"srNo", "name", "email"})
        EXPECT_EQ(value(now, key), value(old, key)) << key;

      const Seeded seeded = seededAs(srNo);
      const auto events = ledger.of(coll, srNo);
      const WorkEvent* lastClaim = nullptr;
      const WorkEvent* lastDone = nullptr;
      const WorkEvent* lastFinish = nullptr;  // Done or Failed
      const WorkEvent* last = nullptr;
      int64_t claims = 0;
      for (const auto& e : events) {
        last = &e;
        switch (e.kind) {
          case WorkEvent::Kind::Claimed:
            ++claims, lastClaim = &e;
            break;
          case WorkEvent::Kind::Done:
            lastDone = lastFinish = &e;
            break;
          case WorkEvent::Kind::Failed:
            lastFinish = &e, ++workerFailed;
            break;
          default:
            break;
        }
      }

      const std::string status = value(now, "status");
      ASSERT_EQ(values(now, "status").size(), 1u);
      ++byStatus[status];
      if (status == textJson("failed")) ++finalFailed;
      if (seeded == Seeded::Failed) ++seededFailed;
      if (seeded == Seeded::StaleClaim) ++staleClaims;

      // Written by workers only: the claim count, the claim time and the time of completion.
      bson_iter_t seededCount;
      ASSERT_TRUE(bson_iter_init_find(&seededCount, old, "attempts"));
      const int64_t seededAttempts = bson_iter_int32(&seededCount);
      EXPECT_EQ(value(now, "attempts"), intJson(seededAttempts + claims));
      if (lastClaim) {
        EXPECT_EQ(lastClaim->attempts, seededAttempts + claims);
        EXPECT_EQ(value(now, "claimedAt"), dateJson(lastClaim->at));
      } else {
        EXPECT_EQ(value(now, "claimedAt"), value(old, "claimedAt"));
      }
      EXPECT_EQ(value(now, "doneAt"), lastDone ? dateJson(lastDone->at) : value(old, "doneAt"));

      // The status and the error: the last worker step decides, except that retry-all takes a
      // failed row back to pending (clearing its error) and reclaim a stale claim (keeping it).
      const bool failedNow = status == textJson("failed");
      if (!last) {
        switch (seeded) {
          case Seeded::Failed:
            // Retried rows are claimed in srNo order; a retried row no worker reached is pending.
            EXPECT_TRUE(failedNow || status == textJson("pending")) << status;
            EXPECT_EQ(value(now, "error"), failedNow ? value(old, "error") : textJson(""));
            break;
          case Seeded::StaleClaim:
            EXPECT_EQ(status, textJson("pending"));
            EXPECT_EQ(value(now, "claimedBy"), textJson(""));
            EXPECT_EQ(value(now, "error"), value(old, "error"));
            break;
          default:
            // Rows neither the workers nor the monitor may touch come through byte for byte.
            EXPECT_EQ(status, value(old, "status"));
            EXPECT_EQ(value(now, "error"), value(old, "error"));
            EXPECT_EQ(value(now, "claimedBy"), value(old, "claimedBy"));
            EXPECT_EQ(value(now, "updatedAt"), value(old, "updatedAt"));
        }
      } else {
        switch (last->kind) {
          case WorkEvent::Kind::Done:
            EXPECT_EQ(status, textJson("done"));
            break;
          case WorkEvent::Kind::Failed:
            EXPECT_TRUE(failedNow || status == textJson("pending")) << status;
            break;
          case WorkEvent::Kind::Abandoned:
            EXPECT_EQ(status, textJson("in_progress"));
            EXPECT_EQ(value(now, "claimedBy"), textJson(last->workerId));
            break;
          case WorkEvent::Kind::Released:
            EXPECT_EQ(status, textJson("pending"));
            break;
          default:
            ADD_FAILURE() << "a claim ended without an outcome";
        }
        std::string error;
        if (!lastFinish) {
          error = value(old, "error");  // claimed but never finished: the seeded text stays
          if (seeded == Seeded::Failed) error = textJson("");  // it was retried to be claimed
        } else if (lastFinish->kind == WorkEvent::Kind::Failed && failedNow) {
          error = textJson(lastFinish->error);
        } else {
          error = textJson("");
        }
        EXPECT_EQ(value(now, "error"), error);
      }
      ++rowsChecked;
    }
    // Every stale claim was taken back exactly once, and every failed row retried exactly once
    // per failure.
    EXPECT_EQ(reclaimed[coll], staleClaims);
    EXPECT_EQ(retried[coll], seededFailed + workerFailed - finalFailed);

    // The monitor's own counts agree with the documents.
    auto sw = monitor.get("/api/switch?coll=" + coll);
    ASSERT_EQ(sw.status, 200);
    auto stats = monitor.get("/api/stats");
    ASSERT_EQ(stats.status, 200);
    for (const auto& [status, key] :
         std::map<std::string, std::string>{{"pending", "pending"},
                                            {"in_progress", "inProgress"},
                                            {"done", "done"},
                                            {"failed", "failed"}}) {
      EXPECT_NE(
          stats.body.find("\"" + key + "\":" + std::to_string(byStatus[textJson(status)]) + ","),
          std::string::npos)
          << key << " in " << stats.body;
    }
  }
  EXPECT_EQ(rowsChecked, kRows * static_cast<int64_t>(kColls.size()));
  // The monitor logged nothing but its start-up line and its actions.
  const std::string log = monitor.log();
  EXPECT_EQ(testing_support::logLinesBesidesActions(log), 1) << log;
  std::cout << "rows checked " << rowsChecked << ", rounds " << rounds["faculty"] << "+"
            << rounds["student"] << ", reclaimed " << reclaimed["faculty"] + reclaimed["student"]
            << ", retried " << retried["faculty"] + retried["student"] << ", worker claims "
            << counts.claimed << " (done " << counts.done << ", failed " << counts.failed
            << ", abandoned " << counts.abandoned << ", released " << counts.released << ")\n";
}

}  // namespace
}  // namespace queue_sim
