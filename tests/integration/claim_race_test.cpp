// Worker nodes claiming and finishing rows while the monitor reclaims stale claims and requeues
// failed rows, all at once: afterwards every row's history shows that no row was held by two
// workers at once, that no finished row was requeued, and that every requeue was counted in the
// monitor's replies.
//
// Each simulated worker claims with one findAndModify (pending -> in progress) that also appends
// a marker of that claim to the row's `log`, and finishes with an update guarded by that marker
// that appends "done:" or "failed:" and the marker. Some claims are written with a claim time 20
// minutes old, as a node with a stopped clock would, so that the reclaim has claims to take back
// while their workers still hold them. The monitor's requeues append nothing: they show in the log
// as a claim that follows a failure or a stale claim without its finish.

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "gtest/gtest.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// What one worker saw of one of its claims.
struct ClaimSeen {
  int64_t row = 0;
  std::string marker;        // "w3/17": worker 3's 17th claim
  bool stale = false;        // written with an old claim time
  bool finished = false;     // its finish matched the row (the claim still held)
  std::string finishWord{};  // "done" or "failed"
};

// A row's state after the run, as read back.
struct RowAfter {
  int64_t row = 0;
  std::string status;
  std::string claimedBy;
  std::vector<std::string> log{};
};

// Checks every row's history against what the workers saw and what the monitor said it requeued;
// returns the faults found, each a line naming its kind first ("double claim", ...).
std::vector<std::string> checkHistories(const std::vector<RowAfter>& rows,
                                        const std::vector<ClaimSeen>& claims,
                                        int64_t requeuesReplied) {
  std::vector<std::string> faults;
  std::map<std::string, const ClaimSeen*> byMarker;
  for (const auto& c : claims) byMarker[c.marker] = &c;
  std::map<int64_t, const RowAfter*> byRow;
  for (const auto& r : rows) byRow[r.row] = &r;

  int64_t requeuesSeen = 0;
  for (const auto& r : rows) {
    const std::string at = "row " + std::to_string(r.row) + ": ";
    enum class State { Pending, Held, Failed, Done } state = State::Pending;
    std::string holder;
    for (const auto& entry : r.log) {
      const auto colon = entry.find(':');
      const std::string word = entry.substr(0, colon), marker = entry.substr(colon + 1);
      if (word == "c") {
        if (state == State::Done) {
          faults.push_back("finished row requeued: " + at + marker +
                           " claimed it after its finish");
        } else if (state == State::Held) {
          const auto held = byMarker.find(holder);
          if (held == byMarker.end() || !held->second->stale) {
            faults.push_back("double claim: " + at + marker + " claimed it while " + holder +
                             " held a fresh claim");
          }
          ++requeuesSeen;  // the stale claim was taken back
        } else if (state == State::Failed) {
          ++requeuesSeen;  // the failed row was requeued
        }
        state = State::Held;
        holder = marker;
      } else if (state != State::Held || marker != holder) {
        faults.push_back("finish without its claim: " + at + entry + " (held by " + holder + ")");
      } else {
        state = word == "done" ? State::Done : State::Failed;
      }
    }
    // A row that ends pending after a claim was requeued once more since its last claim.
    if (r.status == "pending" && (state == State::Held || state == State::Failed)) ++requeuesSeen;
    const std::map<State, std::string> expected = {{State::Pending, "pending"},
                                                   {State::Held, "in_progress"},
                                                   {State::Failed, "failed"},
                                                   {State::Done, "done"}};
    const bool requeuedAtEnd =
        r.status == "pending" && (state == State::Held || state == State::Failed);
    if (!requeuedAtEnd && expected.at(state) != r.status) {
      faults.push_back((state == State::Done ? "finished row requeued: " : "lost write: ") + at +
                       "status " + r.status + " after the history ends in " + expected.at(state));
    }
    if (r.status == "in_progress" && r.claimedBy != holder) {
      faults.push_back("lost write: " + at + "claimed by " + r.claimedBy + ", history says " +
                       holder);
    }
  }

  // Every claim and finish a worker was told of is in its row's history, once.
  for (const auto& c : claims) {
    const auto row = byRow.find(c.row);
    const auto& log = row == byRow.end() ? std::vector<std::string>{} : row->second->log;
    const auto claimed = std::count(log.begin(), log.end(), "c:" + c.marker);
    if (claimed != 1) {
      faults.push_back("double claim: row " + std::to_string(c.row) + ": " + c.marker +
                       " was given the row, and its claim is in the history " +
                       std::to_string(claimed) + " times");
    }
    if (c.finished && std::count(log.begin(), log.end(), c.finishWord + ":" + c.marker) != 1) {
      faults.push_back("lost write: row " + std::to_string(c.row) + ": the finish of " + c.marker +
                       " was reported as applied and is not in the history");
    }
  }
  if (requeuesSeen != requeuesReplied) {
    faults.push_back("requeue count: the histories show " + std::to_string(requeuesSeen) +
                     " requeues, the monitor's replies " + std::to_string(requeuesReplied));
  }
  return faults;
}

// The number at the start of the words after `prefix` in a reply ("reclaimed 3 stale rows",
// "reset 2 failed rows to pending"); -1 when the reply has another shape.
int64_t countAfter(const std::string& body, const std::string& prefix) {
  if (!body.starts_with(prefix)) return -1;
  size_t end = prefix.size();
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  if (end == prefix.size()) return -1;
  return std::stoll(body.substr(prefix.size(), end - prefix.size()));
}

std::string textOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  return bson_iter_utf8(&it, nullptr);
}

// One worker: claims the pending row with the lowest srNo until none is left or `stop`, holds it
// a moment, and finishes it as done or (one in five) failed.
void work(const std::string& uri, int worker, const std::atomic<bool>& stop,
          std::vector<ClaimSeen>& seen, std::string& error) {
  Mongo mongo(uri);
  mongoc_collection_t* coll = mongoc_client_get_collection(mongo.client(), "vorn", "faculty");
  std::mt19937 random(static_cast<uint32_t>(worker) * 7919u + 1u);
  for (int n = 0; !stop.load(); ++n) {
    ClaimSeen claim{.marker = "w" + std::to_string(worker) + "/" + std::to_string(n)};
    claim.stale = random() % 10 < 3;
    const int64_t claimedAt = nowMillis() - (claim.stale ? 20 * 60'000 : 0);
    const std::string logEntry = "c:" + claim.marker;
    bson_t* query = BCON_NEW("status", BCON_UTF8("pending"));
    bson_t* sort = BCON_NEW("srNo", BCON_INT32(1));
    bson_t* update = BCON_NEW("$set", "{", "status", BCON_UTF8("in_progress"), "claimedBy",
                              BCON_UTF8(claim.marker.c_str()), "claimedAt",
                              BCON_DATE_TIME(claimedAt), "updatedAt", BCON_DATE_TIME(nowMillis()),
                              "}", "$push", "{", "log", BCON_UTF8(logEntry.c_str()), "}");
    mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
    mongoc_find_and_modify_opts_set_sort(opts, sort);
    mongoc_find_and_modify_opts_set_update(opts, update);
    mongoc_find_and_modify_opts_set_flags(opts, MONGOC_FIND_AND_MODIFY_RETURN_NEW);
    bson_t reply;
    bson_error_t err;
    const bool ok = mongoc_collection_find_and_modify_with_opts(coll, query, opts, &reply, &err);
    bson_iter_t value, id;
    bool got = false;
    if (ok && bson_iter_init_find(&value, &reply, "value") && BSON_ITER_HOLDS_DOCUMENT(&value) &&
        bson_iter_recurse(&value, &id) && bson_iter_find(&id, "_id")) {
      claim.row = bson_iter_as_int64(&id);
      got = true;
    }
    bson_destroy(&reply);
    mongoc_find_and_modify_opts_destroy(opts);
    bson_destroy(update);
    bson_destroy(sort);
    bson_destroy(query);
    if (!ok) {
      error = std::string("claim failed: ") + err.message;
      break;
    }
    if (!got) {  // nothing pending now; a requeue may bring more
      std::this_thread::sleep_for(2ms);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));

    claim.finishWord = random() % 5 == 0 ? "failed" : "done";
    const std::string finishEntry = claim.finishWord + ":" + claim.marker;
    bson_t* filter = BCON_NEW("_id", BCON_INT64(claim.row), "claimedBy",
                              BCON_UTF8(claim.marker.c_str()), "status", BCON_UTF8("in_progress"));
    bson_t* finish = BCON_NEW("$set", "{", "status", BCON_UTF8(claim.finishWord.c_str()),
                              "updatedAt", BCON_DATE_TIME(nowMillis()), "}", "$push", "{", "log",
                              BCON_UTF8(finishEntry.c_str()), "}");
    bson_t result;
    const bool updated = mongoc_collection_update_one(coll, filter, finish, nullptr, &result, &err);
    bson_iter_t matched;
    claim.finished = updated && bson_iter_init_find(&matched, &result, "matchedCount") &&
                     bson_iter_as_int64(&matched) == 1;
    bson_destroy(&result);
    bson_destroy(finish);
    bson_destroy(filter);
    if (!updated) {
      error = std::string("finish failed: ") + err.message;
      break;
    }
    seen.push_back(std::move(claim));
  }
  mongoc_collection_destroy(coll);
}

struct RaceResult {
  std::vector<std::string> faults;
  std::vector<std::string> errors;  // failed database calls and requests, by worker or operator
  int64_t claims = 0, requeuesReplied = 0, rowsDone = 0;
};

// Seeds `rows` pending rows, runs 8 workers against a monitor whose reclaim and retry-all are
// called in a loop by two operators, until every row is done or `within` has passed, then checks
// the histories.
RaceResult race(int rows, std::chrono::seconds within) {
  TestDatabase db;
  {
    Mongo mongo(db.uri());
    mongo.insertMany("faculty", rows, [](int64_t i, bson_t* doc) {
      BSON_APPEND_INT64(doc, "_id", i + 1);
      BSON_APPEND_INT64(doc, "srNo", i + 1);
      BSON_APPEND_UTF8(doc, "status", "pending");
      BSON_APPEND_UTF8(doc, "claimedBy", "");
      bson_t log;
      BSON_APPEND_ARRAY_BEGIN(doc, "log", &log);
      bson_append_array_end(doc, &log);
    });
  }
  MonitorProcess monitor(db.uri(), {});
  EXPECT_TRUE(monitor.waitReady()) << monitor.log();
  const int port = monitor.port();

  RaceResult out;
  constexpr int kWorkers = 8;
  std::atomic<bool> stop{false};
  std::vector<std::vector<ClaimSeen>> seen(kWorkers);
  std::vector<std::string> errors(kWorkers + 2);
  std::atomic<int64_t> requeued{0};
  // Declared before the threads, which are joined at the end of the block below.
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"/api/reclaim", "reclaimed "}, {"/api/retry?srNo=all-failed", "reset "}};
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < kWorkers; ++k) {
      threads.emplace_back([&, k] { work(db.uri(), k, stop, seen[k], errors[k]); });
    }
    // The operators: one reclaims, one requeues every failed row, each as fast as replies come.
    for (size_t a = 0; a < actions.size(); ++a) {
      threads.emplace_back([&, a] {
        while (!stop.load()) {
          const auto reply = httpRequest(port, "POST", actions[a].first, {}, 30s);
          const int64_t n = countAfter(reply.body, actions[a].second);
          if (!reply.ok || reply.status != 200 || n < 0) {
            errors[kWorkers + a] =
                actions[a].first + ": " + std::to_string(reply.status) + " " + reply.body;
            return;
          }
          requeued += n;
        }
      });
    }
    Mongo watch(db.uri());
    mongoc_collection_t* coll = mongoc_client_get_collection(watch.client(), "vorn", "faculty");
    bson_t* done = BCON_NEW("status", BCON_UTF8("done"));
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until;) {
      bson_error_t err;
      if (mongoc_collection_count_documents(coll, done, nullptr, nullptr, nullptr, &err) == rows)
        break;
      std::this_thread::sleep_for(50ms);
    }
    bson_destroy(done);
    mongoc_collection_destroy(coll);
    stop = true;
  }
  for (auto& e : errors) {
    if (!e.empty()) out.errors.push_back(std::move(e));
  }

  std::vector<ClaimSeen> claims;
  for (auto& s : seen) claims.insert(claims.end(), s.begin(), s.end());
  std::vector<RowAfter> after;
  Mongo mongo(db.uri());
  mongoc_collection_t* coll = mongoc_client_get_collection(mongo.client(), "vorn", "faculty");
  bson_t* all = bson_new();
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, all, nullptr, nullptr);
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
    RowAfter r{.status = textOf(doc, "status"), .claimedBy = textOf(doc, "claimedBy")};
    bson_iter_t it, entry;
    if (bson_iter_init_find(&it, doc, "_id")) r.row = bson_iter_as_int64(&it);
    if (bson_iter_init_find(&it, doc, "log") && bson_iter_recurse(&it, &entry)) {
      while (bson_iter_next(&entry)) r.log.emplace_back(bson_iter_utf8(&entry, nullptr));
    }
    out.rowsDone += r.status == "done" ? 1 : 0;
    after.push_back(std::move(r));
  }
  bson_error_t err;
  EXPECT_FALSE(mongoc_cursor_error(cursor, &err)) << err.message;
  mongoc_cursor_destroy(cursor);
  bson_destroy(all);
  mongoc_collection_destroy(coll);
  EXPECT_EQ(after.size(), static_cast<size_t>(rows));

  out.claims = static_cast<int64_t>(claims.size());
  out.requeuesReplied = requeued.load();
  out.faults = checkHistories(after, claims, out.requeuesReplied);
  return out;
}

std::string firstFaults(const std::vector<std::string>& faults) {
  std::string text;
  for (size_t i = 0; i < std::min<size_t>(faults.size(), 10); ++i) text += faults[i] + "\n";
  return text;
}

// The checker itself, on made-up histories: each fault it must name, and a clean history.
TEST(ClaimRaceCheck, NamesEachFault) {
  const ClaimSeen fresh{.row = 1, .marker = "w1/0", .finished = true, .finishWord = "done"};
  const ClaimSeen stale{.row = 1, .marker = "w1/0", .stale = true};
  struct Case {
    std::string name;
    std::vector<RowAfter> rows;
    std::vector<ClaimSeen> claims;
    int64_t replied;
    std::string fault;  // the start of the one fault expected; "" for none
  };
  const std::vector<Case> cases = {
      {"clean", {{1, "done", "w1/0", {"c:w1/0", "done:w1/0"}}}, {fresh}, 0, ""},
      {"stale claim reclaimed and claimed again",
       {{1, "done", "w2/0", {"c:w1/0", "c:w2/0", "done:w2/0"}}},
       {stale, {.row = 1, .marker = "w2/0", .finished = true, .finishWord = "done"}},
       1,
       ""},
      {"failed, requeued, left pending",
       {{1, "pending", "", {"c:w1/0", "failed:w1/0"}}},
       {{.row = 1, .marker = "w1/0", .finished = true, .finishWord = "failed"}},
       1,
       ""},
      {"two claims, one lost",
       {{1, "done", "w1/0", {"c:w1/0", "done:w1/0"}}},
       {fresh, {.row = 1, .marker = "w2/0"}},
       0,
       "double claim: row 1: w2/0 was given the row"},
      {"fresh claim overtaken",
       {{1, "in_progress", "w2/0", {"c:w1/0", "c:w2/0"}}},
       {{.row = 1, .marker = "w1/0"}, {.row = 1, .marker = "w2/0"}},
       1,
       "double claim: row 1: w2/0 claimed it while w1/0"},
      {"finished row requeued",
       {{1, "pending", "", {"c:w1/0", "done:w1/0"}}},
       {fresh},
       0,
       "finished row requeued: row 1"},
      {"finish reported, not kept",
       {{1, "in_progress", "w1/0", {"c:w1/0"}}},
       {fresh},
       0,
       "lost write: row 1: the finish of w1/0"},
      {"requeue not counted",
       {{1, "pending", "", {"c:w1/0", "failed:w1/0"}}},
       {{.row = 1, .marker = "w1/0", .finished = true, .finishWord = "failed"}},
       0,
       "requeue count: the histories show 1 requeues, the monitor's replies 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto faults = checkHistories(c.rows, c.claims, c.replied);
    if (c.fault.empty()) {
      EXPECT_TRUE(faults.empty()) << firstFaults(faults);
    } else {
      ASSERT_EQ(faults.size(), 1u) << firstFaults(faults);
      EXPECT_TRUE(faults[0].starts_with(c.fault)) << faults[0];
    }
  }
}

// Where single-document writes are atomic, as on MongoDB: no fault, every row done, and the
// operators' requeues really raced the workers.
TEST(ClaimRace, NoRowIsHeldTwiceLostOrRequeuedAfterItsFinish) {
  if (!testDbAtomicUpdates()) {
    GTEST_SKIP() << testDbName() << " does not keep single-document writes atomic; "
                 << "ClaimRace.FindsTheDoubleClaimsOfANonAtomicServer runs there";
  }
  const auto result = race(2000, 60s);
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_TRUE(result.faults.empty()) << result.faults.size() << " faults, the first:\n"
                                     << firstFaults(result.faults);
  EXPECT_EQ(result.rowsDone, 2000);
  EXPECT_GT(result.claims, 2000);         // failed and reclaimed rows were claimed again
  EXPECT_GT(result.requeuesReplied, 50);  // the monitor requeued while the workers ran
}

// The same run where findAndModify is a read and a separate write (FerretDB): the check must
// find claims of one row by two workers at once. This is what shows the check can fail. (There
// the monitor's reclaim of many rows can also hang, one update command holding a connection per
// statement: failed requests are shown, not judged.)
TEST(ClaimRace, FindsTheDoubleClaimsOfANonAtomicServer) {
  if (testDbAtomicUpdates()) GTEST_SKIP() << testDbName() << " keeps its writes atomic";
  const auto result = race(200, 15s);
  const auto doubles = std::count_if(result.faults.begin(), result.faults.end(),
                                     [](const auto& f) { return f.starts_with("double claim"); });
  EXPECT_GT(doubles, 0) << result.claims << " claims, " << result.faults.size() << " faults:\n"
                        << firstFaults(result.faults);
  std::printf("%s: %zu faults (%ld double claims) in %ld claims of 200 rows, %zu failed calls\n",
              testDbName(), result.faults.size(), static_cast<long>(doubles),
              static_cast<long>(result.claims), result.errors.size());
  for (const auto& e : result.errors) std::printf("  %s\n", e.c_str());
}

}  // namespace
