/*
 * Moves queue rows from "pending" through "in_progress" to an outcome, one step at a time, and
 * runs worker threads that repeat those steps until stopped. A row returned by claimRow goes on to
 * finishRow or releaseRow, which both write through updateClaimed, whose filter repeats the claim
 * and so reports when it no longer holds. Each worker thread keeps its own client, random
 * generator and worker id. What threads share is the options, the atomic counters, the two
 * callbacks and the per-collection mutexes that claims may wait on.
 */
#include "worker.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace queue_sim {

namespace {

// The views point at string literals, so what failureMessages hands out stays valid for the whole
// run.
constexpr std::string_view kFailureMessages[] = {
    "SMTP 550: mailbox unavailable",
    "SMTP 421: service not available, closing transmission channel",
    "timeout after 30s contacting registry",
    "registry answered HTTP 503: service unavailable",
    "LDAP lookup failed: no such object",
    "invalid address: domain has no MX record",
    "TLS handshake with mail relay failed: certificate has expired",
    "sender quota exceeded, try again later",
};

// The turn of claims on one collection, shared by every claimer in this process. FerretDB runs
// findAndModify as a query followed by a separate write by _id, so two claims at the same moment
// can both take the same row (the later write wins). Where claims take turns, they do so per
// collection (MongoDB's findAndModify is atomic by itself); the price is that one process claims
// at most one row per round trip on each collection.
std::mutex& claimTurn(std::string_view collection) {
  // Guards only the map lookup and is released on return, before the caller locks the mutex it
  // got. A slow claim on one collection therefore doesn't hold up claims on another.
  static std::mutex registry;
  // References into a std::map survive later insertions, and entries are never erased, so a
  // returned mutex can be used after the registry lock is gone. A container that moves its
  // elements would not do here.
  static std::map<std::string, std::mutex, std::less<>> turns;
  std::lock_guard lock(registry);
  return turns.try_emplace(std::string(collection)).first->second;
}

// Accepts both BSON integer widths. Other types, doubles included, give nullopt rather than a
// converted number.
std::optional<int64_t> integerOf(const bson_iter_t& iter) {
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&iter);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&iter);
    default:
      return std::nullopt;
  }
}

// {"_id": id, "claimedBy": workerId, "status": "in_progress"}: the row as long as the claim holds.
BsonPtr claimFilter(const ClaimedRow& row, std::string_view workerId) {
  // Appends to a copy, so row.id keeps just the _id and can serve for another filter.
  BsonPtr filter(bson_copy(row.id.get()));
  bson_append_utf8(filter.get(), "claimedBy", -1, workerId.data(),
                   static_cast<int>(workerId.size()));
  BSON_APPEND_UTF8(filter.get(), "status", "in_progress");
  return filter;
}

// Has three results: an error when the command fails or its reply can't be read, false when no row
// matches the claim any more, true when one did. It goes by matchedCount, so a write that happens
// to leave the values as they were still counts as applied.
Result<bool> updateClaimed(mongoc_collection_t* coll, const ClaimedRow& row,
                           std::string_view workerId, const bson_t* update, std::string_view what) {
  BsonPtr filter = claimFilter(row, workerId);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_update_one(coll, filter.get(), update, nullptr, reply.get(), &error)) {
    return fail(
        fmt::format("{} of {} row {} failed: {}", what, row.collection, row.srNo, error.message));
  }
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, reply.get(), "matchedCount")) {
    if (auto matched = integerOf(iter)) return *matched > 0;
  }
  return fail(fmt::format("{} of {} row {}: the reply has no matchedCount", what, row.collection,
                          row.srNo));
}

}  // namespace

Result<std::optional<ClaimedRow>> claimRow(mongoc_collection_t* coll, std::string_view workerId,
                                           bool takeTurns) {
  // One reading serves claimedAt, updatedAt and the returned row, so callers see exactly the time
  // that was written. It is taken before any wait for the turn.
  const int64_t now = nowMillis();
  BsonPtr query(BCON_NEW("status", BCON_UTF8("pending")));
  BsonPtr sort(BCON_NEW("srNo", BCON_INT32(1)));
  BsonPtr update(bson_new());
  {
    bson_t set, inc;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_UTF8(&set, "status", "in_progress");
    bson_append_utf8(&set, "claimedBy", -1, workerId.data(), static_cast<int>(workerId.size()));
    BSON_APPEND_DATE_TIME(&set, "claimedAt", now);
    BSON_APPEND_DATE_TIME(&set, "updatedAt", now);
    bson_append_document_end(update.get(), &set);
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$inc", &inc);
    BSON_APPEND_INT32(&inc, "attempts", 1);
    bson_append_document_end(update.get(), &inc);
  }
  std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)>
      opts(mongoc_find_and_modify_opts_new(), &mongoc_find_and_modify_opts_destroy);
  mongoc_find_and_modify_opts_set_sort(opts.get(), sort.get());
  mongoc_find_and_modify_opts_set_update(opts.get(), update.get());
  // Makes the reply carry the row as it is after the update. A row with attempts 2 comes back with
  // 3, the count that includes this claim.
  mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW);

  const std::string name = mongoc_collection_get_name(coll);
  Reply reply;
  bson_error_t error;
  bool claimed = false;
  {
    // Starts out owning no mutex and stays so without takeTurns. The inner scope ends the turn
    // right after the round trip, so reading the reply doesn't keep other claimers waiting.
    std::unique_lock<std::mutex> turn;
    if (takeTurns) turn = std::unique_lock(claimTurn(name));
    claimed = mongoc_collection_find_and_modify_with_opts(coll, query.get(), opts.get(),
                                                          reply.get(), &error);
  }
  if (!claimed) return fail(fmt::format("claim in {} failed: {}", name, error.message));
  bson_iter_t value;
  // A missing or null value means that no pending row matched, which is an ordinary empty result
  // and not an error.
  if (!bson_iter_init_find(&value, reply.get(), "value") || BSON_ITER_HOLDS_NULL(&value)) {
    return std::nullopt;
  }
  if (!BSON_ITER_HOLDS_DOCUMENT(&value)) {
    return fail(fmt::format("claim in {}: the reply's value is not a document", name));
  }
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&value, &length, &data);
  // Only a view into the reply's buffer, so it must not be used after reply is gone. What the
  // returned row needs is copied out of it below.
  bson_t doc;
  if (!bson_init_static(&doc, data, length)) {
    return fail(fmt::format("claim in {}: malformed document in the reply", name));
  }
  ClaimedRow row{.collection = name, .srNo = 0, .id = BsonPtr(bson_new())};
  bson_iter_t field;
  if (!bson_iter_init_find(&field, &doc, "_id")) {
    return fail(fmt::format("claim in {}: the claimed document has no _id", name));
  }
  // Copies the value with its BSON type, so the later filter matches whatever kind of _id the
  // collection uses.
  bson_append_iter(row.id.get(), "_id", -1, &field);
  if (bson_iter_init_find(&field, &doc, "srNo")) row.srNo = integerOf(field).value_or(0);
  if (bson_iter_init_find(&field, &doc, "attempts")) row.attempts = integerOf(field).value_or(0);
  row.claimedAt = now;
  return row;
}

Result<bool> finishRow(mongoc_collection_t* coll, const ClaimedRow& row, std::string_view workerId,
                       Outcome outcome, std::string_view errorText, int64_t now) {
  // Succeeds without contacting the server. runWorker handles Abandoned itself and doesn't get
  // here with it.
  if (outcome == Outcome::Abandoned) return true;
  BsonPtr update(bson_new());
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  if (outcome == Outcome::Done) {
    BSON_APPEND_UTF8(&set, "status", "done");
    BSON_APPEND_DATE_TIME(&set, "doneAt", now);
    // Replaces the text that an earlier failed attempt may have left on the row.
    BSON_APPEND_UTF8(&set, "error", "");
  } else {
    BSON_APPEND_UTF8(&set, "status", "failed");
    bson_append_utf8(&set, "error", -1, errorText.data(), static_cast<int>(errorText.size()));
  }
  BSON_APPEND_DATE_TIME(&set, "updatedAt", now);
  bson_append_document_end(update.get(), &set);
  return updateClaimed(coll, row, workerId, update.get(), "finishing");
}

Result<bool> releaseRow(mongoc_collection_t* coll, const ClaimedRow& row,
                        std::string_view workerId) {
  // Leaves attempts and claimedAt alone, so a released claim still counts: a row released at
  // attempts 3 is at 4 after its next claim.
  BsonPtr update(BCON_NEW("$set", "{", "status", BCON_UTF8("pending"), "claimedBy", BCON_UTF8(""),
                          "updatedAt", BCON_DATE_TIME(nowMillis()), "}"));
  return updateClaimed(coll, row, workerId, update.get(), "releasing");
}

// The two rates are stacked from zero. With abandonRate 0.02 and failRate 0.1, 0.01 gives
// Abandoned, 0.05 gives Failed and 0.5 gives Done. If they add up to 1 or more, Done can't occur.
Outcome pickOutcome(double u, double failRate, double abandonRate) {
  if (u < abandonRate) return Outcome::Abandoned;
  if (u < abandonRate + failRate) return Outcome::Failed;
  return Outcome::Done;
}

std::span<const std::string_view> failureMessages() {
  return kFailureMessages;
}

Simulation::Simulation(mongoc_client_pool_t* pool, WorkOptions options, ErrorSink onError)
    : pool_(pool), options_(std::move(options)), onError_(std::move(onError)) {
  // Threads start in the body, once all members they reach through `this` are initialized. The
  // node number is captured by value because the loop variable goes on changing.
  threads_.reserve(static_cast<size_t>(options_.workers));
  for (int node = 1; node <= options_.workers; ++node) {
    threads_.emplace_back([this, node](std::stop_token stop) { runWorker(stop, node); });
  }
}

Simulation::~Simulation() {
  stop();
}

void Simulation::stop() {
  // All workers are asked before any is joined, so they wind down side by side. The joinable check
  // lets a later call pass over threads already joined.
  for (auto& t : threads_) t.request_stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

WorkCounts Simulation::counts() const {
  // Each counter is loaded separately, so while workers run the totals need not add up; claimed
  // also includes rows still being held.
  return WorkCounts{
      .claimed = counters_.claimed.load(),
      .done = counters_.done.load(),
      .failed = counters_.failed.load(),
      .abandoned = counters_.abandoned.load(),
      .lost = counters_.lost.load(),
      .released = counters_.released.load(),
      .errors = counters_.errors.load(),
  };
}

void Simulation::report(std::string_view message) {
  ++counters_.errors;
  // Runs on the calling worker's thread with no lock held, so several workers can be in the sink
  // at once.
  if (onError_) onError_(message);
}

void Simulation::runWorker(std::stop_token stop, int node) {
  // Declared before colls, so the collection handles are destroyed before their client is given
  // back.
  ClientLease lease(pool_);
  std::vector<CollectionPtr> colls;
  for (const auto& name : options_.collections) colls.push_back(collection(lease.get(), name));
  // Must come before the remainders by colls.size() below, which would otherwise divide by zero.
  if (colls.empty()) return;

  // Gives each node its own sequence: with seed 100, node 1 uses 101 and node 2 uses 102.
  std::mt19937_64 random(options_.randomSeed + static_cast<uint64_t>(node));
  // Like real process ids, a restarted node's number grows a little past its last one.
  std::uniform_int_distribution<int> firstPid(1000, 60000);
  std::uniform_int_distribution<int> pidStep(1, 400);
  int pid = firstPid(random);
  // Both ends are included, and minHold must not exceed maxHold.
  std::uniform_int_distribution<int64_t> holdMs(options_.minHold.count(), options_.maxHold.count());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<size_t> messageIndex(0, failureMessages().size() - 1);
  std::string workerId = fmt::format("node-{}/{}", node, pid);

  // Waits that end early, and at once, when a stop is requested. Returns false on a stop.
  std::mutex mutex;
  std::condition_variable_any wake;
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wakeup resumes waiting and only the timeout or
    // a stop request ends it. The mutex protects no data; the wait merely requires one.
    wake.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };

  // Spreads the starting points: with three collections, nodes 1, 2 and 3 begin at indexes 1, 2
  // and 0.
  size_t next = static_cast<size_t>(node) % colls.size();
  while (!stop.stop_requested()) {
    std::optional<ClaimedRow> row;
    mongoc_collection_t* from = nullptr;
    bool failed = false;
    // Tries each collection at most once per round, ending at the first row or error. `from` is
    // left at the collection that gave the row, which the later release or finish must use.
    for (size_t i = 0; i < colls.size() && !row; ++i) {
      from = colls[(next + i) % colls.size()].get();
      auto claimed = claimRow(from, workerId, options_.claimTurns);
      if (!claimed) {
        report(fmt::format("{}: {}", workerId, claimed.error()));
        failed = true;
        break;
      }
      row = std::move(*claimed);
    }
    // Advances by one whatever the round brought, so with several collections neither a busy nor a
    // failing one is always tried first.
    next = (next + 1) % colls.size();
    if (failed) {
      pause(options_.errorBackoff);
      continue;
    }
    if (!row) {
      pause(options_.idlePoll);
      continue;
    }
    ++counters_.claimed;
    // Reads row and workerId by reference at the time of the call, so an event must be sent before
    // either changes.
    auto event = [&](WorkEvent::Kind kind, int64_t at = 0, std::string_view error = {}) {
      if (!options_.onEvent) return;
      options_.onEvent(WorkEvent{.kind = kind,
                                 .collection = row->collection,
                                 .srNo = row->srNo,
                                 .workerId = workerId,
                                 .at = at,
                                 .attempts = kind == WorkEvent::Kind::Claimed ? row->attempts : 0,
                                 .error = std::string(error)});
    };
    event(WorkEvent::Kind::Claimed, row->claimedAt);

    // A stop during the hold leads to a release instead of an outcome. If the claim was already
    // taken back, the release returns false and is neither counted nor sent as an event.
    if (!pause(std::chrono::milliseconds(holdMs(random)))) {
      auto released = releaseRow(from, *row, workerId);
      if (!released) {
        report(fmt::format("{}: {}", workerId, released.error()));
      } else if (*released) {
        ++counters_.released;
        event(WorkEvent::Kind::Released);
      }
      break;
    }

    const Outcome outcome = pickOutcome(unit(random), options_.failRate, options_.abandonRate);
    if (outcome == Outcome::Abandoned) {
      // The node crashed holding the row; it comes back as a new process.
      ++counters_.abandoned;
      event(WorkEvent::Kind::Abandoned);
      // The row stays "in_progress" under the old id, and claimRow looks only for "pending" ones.
      // The event above goes out first so that it names the old id; a pid of 5000 with a step of
      // 37 then continues as 5037.
      pid += pidStep(random);
      if (pid > 4'194'304) pid = 1000;  // the largest pid Linux hands out
      workerId = fmt::format("node-{}/{}", node, pid);
      continue;
    }
    const std::string_view message =
        outcome == Outcome::Failed ? failureMessages()[messageIndex(random)] : std::string_view();
    // The same time goes to the row and to the event, so a ledger can compare them exactly.
    const int64_t now = nowMillis();
    auto finished = finishRow(from, *row, workerId, outcome, message, now);
    if (!finished) {
      report(fmt::format("{}: {}", workerId, finished.error()));
    } else if (!*finished) {
      // The drawn outcome is dropped here, so done and failed count only writes that applied.
      ++counters_.lost;
      event(WorkEvent::Kind::Lost);
    } else if (outcome == Outcome::Done) {
      ++counters_.done;
      event(WorkEvent::Kind::Done, now);
    } else {
      ++counters_.failed;
      event(WorkEvent::Kind::Failed, now, message);
    }
  }
}

}  // namespace queue_sim
