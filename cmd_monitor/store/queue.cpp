#include "store/queue.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "base/datetime.hpp"
#include "base/facts.hpp"
#include "store/rows.hpp"

namespace monitor {
namespace {

// Claims older than this are stale, as /api/reclaim takes them back by default.
constexpr int64_t kStaleAfterMs = kStaleClaimMinutes * 60'000;

// The stored statuses this file filters by and writes, as the driver takes them.
const std::string kQueuedStatus(statusOf(StatusRole::Queued));
const std::string kClaimedStatus(statusOf(StatusRole::Claimed));
const std::string kFailedStatus(statusOf(StatusRole::Failed));

int64_t unixMillis(DateTime t) {
  return t.seconds * 1000 + t.nanos / 1'000'000;
}

int64_t numberIn(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

// Appends {$set: {status: <queued>, claimedBy: "", [error: "",] updatedAt: now}} to `update`.
void appendBackToPending(bson_t* update, bool clearError) {
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update, "$set", &set);
  BSON_APPEND_UTF8(&set, row_key::Status, kQueuedStatus.c_str());
  BSON_APPEND_UTF8(&set, row_key::ClaimedBy, "");
  if (clearError) BSON_APPEND_UTF8(&set, row_key::Error, "");
  BSON_APPEND_DATE_TIME(&set, row_key::UpdatedAt, unixMillis(now()));
  bson_append_document_end(update, &set);
}

// Calls `each` with every row in progress whose claim is stale at `cutoffMs` (claimTimeBefore).
// Rows in progress are as many as the claims the workers hold, so they are read whole and judged
// here, by the same rule as everywhere: a filter of the database would see a claim time stored as
// text or a number, or none at all, otherwise than the rows do.
Result<void> eachStaleClaim(Pool* pool, const RequestContext& ctx, const std::string& collection,
                            int64_t cutoffMs, const std::function<void(const bson_t&)>& each) {
  bson_t filter = BSON_INITIALIZER, opts = BSON_INITIALIZER;
  BsonPtr filterOwner(&filter), optsOwner(&opts);
  BSON_APPEND_UTF8(&filter, row_key::Status, kClaimedStatus.c_str());
  return findEach(pool, kDatabase, collection, filter, opts, ctx,
                  [&](const bson_t& doc) -> Result<void> {
                    if (claimTimeBefore(doc, cutoffMs)) each(doc);
                    return {};
                  });
}

}  // namespace

Result<std::vector<std::pair<std::string, int64_t>>> countByStatus(Pool* pool,
                                                                   const RequestContext& ctx,
                                                                   const std::string& collection) {
  const std::string statusPath = std::string("$") + row_key::Status;
  BsonPtr pipeline(BCON_NEW("0", "{", "$group", "{", "_id", BCON_UTF8(statusPath.c_str()), "n", "{",
                            "$sum", BCON_INT32(1), "}", "}", "}"));
  std::vector<std::pair<std::string, int64_t>> groups;
  auto read = aggregateEach(
      pool, kDatabase, collection, *pipeline, ctx, [&](const bson_t& doc) -> Result<void> {
        std::string status;
        bson_iter_t it;
        if (bson_iter_init_find(&it, &doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) {
          uint32_t len = 0;
          const char* s = bson_iter_utf8(&it, &len);
          status.assign(s, len);
        }
        groups.emplace_back(std::move(status), numberIn(doc, "n"));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return groups;
}

QueueSample readQueueSample(Pool* pool, const RequestContext& ctx, const std::string& collection) {
  QueueSample q;
  q.collection = collection;
  for (auto status : kQueueStatusLabels) q.rows.emplace(status, 0);

  auto counts = countByStatus(pool, ctx, collection);
  if (!counts) return q;
  for (const auto& [status, n] : *counts) {
    // Only the statuses of the queue become labels: any other text would add a series.
    auto known = std::ranges::find(kQueueStatusLabels, std::string_view(status));
    q.rows[std::string(known != std::end(kQueueStatusLabels) ? status : "other")] += n;
  }

  const int64_t nowMs = unixMillis(now());
  BsonPtr oldest(BCON_NEW("0", "{", "$match", "{", row_key::Status,
                          BCON_UTF8(kClaimedStatus.c_str()), row_key::ClaimedAt, "{", "$type",
                          BCON_UTF8("date"), "}", "}", "}",                                     //
                          "1", "{", "$sort", "{", row_key::ClaimedAt, BCON_INT32(1), "}", "}",  //
                          "2", "{", "$limit", BCON_INT32(1), "}",                               //
                          "3", "{", "$project", "{", "_id", BCON_INT32(0), row_key::ClaimedAt,
                          BCON_INT32(1), "}", "}"));
  auto read = aggregateEach(
      pool, kDatabase, collection, *oldest, ctx, [&](const bson_t& doc) -> Result<void> {
        bson_iter_t it;
        if (bson_iter_init_find(&it, &doc, row_key::ClaimedAt) && BSON_ITER_HOLDS_DATE_TIME(&it)) {
          // A worker whose clock runs ahead of ours makes a claim from the future: not yet old.
          q.oldestClaimAgeSeconds =
              std::max<double>(0, static_cast<double>(nowMs - bson_iter_date_time(&it)) / 1000);
        }
        return {};
      });
  if (!read) return q;

  read = eachStaleClaim(pool, ctx, collection, nowMs - kStaleAfterMs,
                        [&](const bson_t&) { ++q.staleClaims; });
  q.ok = read.has_value();
  return q;
}

namespace {

void appendId(bson_t* doc, const char* key, int64_t srNo) {
  // The _id as the workers store it: a 32-bit integer where the number fits one.
  if (srNo >= INT32_MIN && srNo <= INT32_MAX) {
    BSON_APPEND_INT32(doc, key, static_cast<int32_t>(srNo));
  } else {
    BSON_APPEND_INT64(doc, key, srNo);
  }
}

std::string textIn(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

// One row of a set to act on, as the update's filter names it: {_id: ...} and, for a claim, the
// claimedAt it was judged by (null standing for a missing one, as in a filter).
using RowKey = BsonPtr;

RowKey keyOf(const bson_t& doc, bool withClaim) {
  // Built on the stack, where the document has its declared alignment, then kept as a copy.
  bson_t key = BSON_INITIALIZER;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, "_id")) bson_append_iter(&key, "_id", -1, &it);
  if (withClaim) {
    if (bson_iter_init_find(&it, &doc, row_key::ClaimedAt)) {
      bson_append_iter(&key, row_key::ClaimedAt, -1, &it);
    } else {
      BSON_APPEND_NULL(&key, row_key::ClaimedAt);
    }
  }
  RowKey owned(bson_copy(&key));
  bson_destroy(&key);
  return owned;
}

// Applies the update to `keys` in batches of kActionBatch, each batch filtered by `status` and by
// its keys: by _id alone ($in) or, with claims, by each row's _id and claimedAt ($or).
BatchRun runBatches(Pool* pool, const std::string& collection, const std::vector<RowKey>& keys,
                    const std::string& status, bool withClaim, bool clearError,
                    const BatchPlan& plan) {
  BatchRun run;
  run.total = static_cast<int64_t>(keys.size());
  for (size_t first = 0; first < keys.size(); first += kActionBatch) {
    if (plan.whole != nullptr && plan.whole->done()) {
      run.stop = Error{plan.whole->reason(), ErrorKind::Deadline};
      return run;
    }
    bson_t filter = BSON_INITIALIZER, list, update = BSON_INITIALIZER;
    BsonPtr filterOwner(&filter), updateOwner(&update);
    BSON_APPEND_UTF8(&filter, row_key::Status, status.c_str());
    const size_t last = std::min(keys.size(), first + kActionBatch);
    if (withClaim) {
      BSON_APPEND_ARRAY_BEGIN(&filter, "$or", &list);
      for (size_t i = first; i < last; ++i) {
        BSON_APPEND_DOCUMENT(&list, std::to_string(i - first).c_str(), keys[i].get());
      }
      bson_append_array_end(&filter, &list);
    } else {
      bson_t in;
      BSON_APPEND_DOCUMENT_BEGIN(&filter, "_id", &in);
      BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
      for (size_t i = first; i < last; ++i) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, keys[i].get(), "_id")) {
          bson_append_iter(&list, std::to_string(i - first).c_str(), -1, &it);
        }
      }
      bson_append_array_end(&in, &list);
      bson_append_document_end(&filter, &in);
    }
    appendBackToPending(&update, clearError);
    const RequestContext ctx = plan.commandContext();
    auto res = updateDocuments(pool, kDatabase, collection, filter, update, UpdateScope::Many, ctx);
    if (!res) {
      run.stop = res.error();
      return run;
    }
    run.changed += res->modified;
    run.left += static_cast<int64_t>(last - first) - res->matched;
    if (plan.progress) plan.progress(run);
  }
  return run;
}

}  // namespace

Result<UpdateCounts> requeueRow(Pool* pool, const RequestContext& ctx,
                                const std::string& collection, int64_t srNo) {
  bson_t update = BSON_INITIALIZER, filter = BSON_INITIALIZER;
  BsonPtr updateOwner(&update), filterOwner(&filter);
  appendBackToPending(&update, true);
  appendId(&filter, "_id", srNo);
  return updateDocuments(pool, kDatabase, collection, filter, update, UpdateScope::One, ctx);
}

Result<GuardedRequeue> requeueRowIf(Pool* pool, const RequestContext& ctx,
                                    const std::string& collection, int64_t srNo,
                                    const std::string& seen) {
  bson_t update = BSON_INITIALIZER, filter = BSON_INITIALIZER;
  BsonPtr updateOwner(&update), filterOwner(&filter);
  appendBackToPending(&update, true);
  appendId(&filter, "_id", srNo);
  BSON_APPEND_UTF8(&filter, row_key::Status, seen.c_str());
  auto res = updateDocuments(pool, kDatabase, collection, filter, update, UpdateScope::One, ctx);
  if (!res) return std::unexpected(res.error());
  GuardedRequeue out{.counts = *res, .now = {}};
  if (res->matched > 0) return out;
  bson_t byId = BSON_INITIALIZER, opts = BSON_INITIALIZER;
  BsonPtr byIdOwner(&byId), optsOwner(&opts);
  appendId(&byId, "_id", srNo);
  BSON_APPEND_INT32(&opts, "limit", 1);
  auto read = findEach(pool, kDatabase, collection, byId, opts, ctx,
                       [&](const bson_t& doc) -> Result<void> {
                         out.now = {.found = true,
                                    .status = textIn(doc, row_key::Status),
                                    .claimedBy = textIn(doc, row_key::ClaimedBy)};
                         return {};
                       });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<BatchRun> requeueFailed(Pool* pool, const std::string& collection,
                               const std::optional<std::vector<int64_t>>& srNos,
                               const BatchPlan& plan) {
  std::vector<RowKey> keys;
  if (srNos) {
    keys.reserve(srNos->size());
    for (int64_t n : *srNos) {
      bson_t key = BSON_INITIALIZER;
      appendId(&key, "_id", n);
      keys.emplace_back(bson_copy(&key));
      bson_destroy(&key);
    }
  } else {
    bson_t filter = BSON_INITIALIZER, opts = BSON_INITIALIZER, projection;
    BsonPtr filterOwner(&filter), optsOwner(&opts);
    BSON_APPEND_UTF8(&filter, row_key::Status, kFailedStatus.c_str());
    BSON_APPEND_DOCUMENT_BEGIN(&opts, "projection", &projection);
    BSON_APPEND_INT32(&projection, "_id", 1);
    bson_append_document_end(&opts, &projection);
    auto read = findEach(pool, kDatabase, collection, filter, opts, plan.commandContext(),
                         [&](const bson_t& doc) -> Result<void> {
                           keys.push_back(keyOf(doc, false));
                           return {};
                         });
    if (!read) return std::unexpected(read.error());
  }
  return runBatches(pool, collection, keys, kFailedStatus, false, true, plan);
}

Result<BatchRun> reclaimStale(Pool* pool, const std::string& collection, int64_t minutes,
                              const BatchPlan& plan) {
  const int64_t cutoff = unixMillis(now()) - minutes * 60'000;
  std::vector<RowKey> claims;
  auto read = eachStaleClaim(pool, plan.commandContext(), collection, cutoff,
                             [&](const bson_t& doc) { claims.push_back(keyOf(doc, true)); });
  if (!read) return std::unexpected(read.error());
  return runBatches(pool, collection, claims, kClaimedStatus, true, false, plan);
}

}  // namespace monitor
