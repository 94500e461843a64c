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

// Requeues at most this many claims per update command, so that the filter stays small.
constexpr size_t kReclaimBatch = 500;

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

Result<UpdateCounts> requeueRows(Pool* pool, const RequestContext& ctx,
                                 const std::string& collection, std::optional<int64_t> srNo) {
  bson_t update = BSON_INITIALIZER, filter = BSON_INITIALIZER;
  BsonPtr updateOwner(&update), filterOwner(&filter);
  appendBackToPending(&update, true);
  if (!srNo) {
    BSON_APPEND_UTF8(&filter, row_key::Status, kFailedStatus.c_str());
    return updateDocuments(pool, kDatabase, collection, filter, update, UpdateScope::Many, ctx);
  }
  // The _id as the workers store it: a 32-bit integer where the number fits one.
  if (*srNo >= INT32_MIN && *srNo <= INT32_MAX) {
    BSON_APPEND_INT32(&filter, "_id", static_cast<int32_t>(*srNo));
  } else {
    BSON_APPEND_INT64(&filter, "_id", *srNo);
  }
  return updateDocuments(pool, kDatabase, collection, filter, update, UpdateScope::One, ctx);
}

Result<UpdateCounts> reclaimStale(Pool* pool, const RequestContext& ctx,
                                  const std::string& collection, int64_t minutes) {
  const int64_t cutoff = unixMillis(now()) - minutes * 60'000;
  // Each stale claim is named by its _id and the claimedAt it was judged by (null standing for a
  // missing one, as in a filter), so that a row claimed again since it was read is left alone.
  std::vector<BsonPtr> claims;
  auto read = eachStaleClaim(pool, ctx, collection, cutoff, [&](const bson_t& doc) {
    // Built on the stack, where the document has its declared alignment, then kept as a copy.
    bson_t claim = BSON_INITIALIZER;
    bson_iter_t it;
    if (bson_iter_init_find(&it, &doc, "_id")) bson_append_iter(&claim, "_id", -1, &it);
    if (bson_iter_init_find(&it, &doc, row_key::ClaimedAt)) {
      bson_append_iter(&claim, row_key::ClaimedAt, -1, &it);
    } else {
      BSON_APPEND_NULL(&claim, row_key::ClaimedAt);
    }
    claims.emplace_back(bson_copy(&claim));
    bson_destroy(&claim);
  });
  if (!read) return std::unexpected(read.error());

  UpdateCounts total;
  for (size_t first = 0; first < claims.size(); first += kReclaimBatch) {
    bson_t filter = BSON_INITIALIZER, any, update = BSON_INITIALIZER;
    BsonPtr filterOwner(&filter), updateOwner(&update);
    BSON_APPEND_UTF8(&filter, row_key::Status, kClaimedStatus.c_str());
    BSON_APPEND_ARRAY_BEGIN(&filter, "$or", &any);
    const size_t last = std::min(claims.size(), first + kReclaimBatch);
    for (size_t i = first; i < last; ++i) {
      const std::string key = std::to_string(i - first);
      BSON_APPEND_DOCUMENT(&any, key.c_str(), claims[i].get());
    }
    bson_append_array_end(&filter, &any);
    appendBackToPending(&update, false);
    auto res = updateDocuments(pool, kDatabase, collection, filter, update, UpdateScope::Many, ctx);
    if (!res) return std::unexpected(res.error());
    total.matched += res->matched;
    total.modified += res->modified;
  }
  return total;
}

}  // namespace monitor
