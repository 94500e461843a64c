#include <charconv>
#include <cmath>

#include "db.hpp"
#include "handlers.hpp"
#include "metrics.hpp"
#include "rows.hpp"
#include "state.hpp"

namespace monitor {
namespace {

// Claims older than this are stale, as /api/reclaim takes them back by default.
constexpr int64_t kStaleAfterMs = 15 * 60'000;
constexpr auto kHealthTimeout = std::chrono::seconds(2);

int64_t unixMillisNow() {
  const DateTime t = now();
  return t.seconds * 1000 + t.nanos / 1'000'000;
}

int64_t numberIn(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_NUMBER(&it))
    return bson_iter_as_int64(&it);
  return 0;
}

// The scrape's deadline: the request deadline, or earlier where Prometheus says it gives up
// earlier, so that a slow or absent database still reaches it as scrape success 0 rather than as
// a failed scrape. Half a second (half of short time-outs) is left for the reply to travel.
RequestContext scrapeContext(const Request& r) {
  auto budget = std::chrono::duration<double>(kRequestTimeout);
  if (auto header = r.header("X-Prometheus-Scrape-Timeout-Seconds")) {
    double seconds = 0;
    auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), seconds);
    if (ec == std::errc{} && end == header->data() + header->size() && std::isfinite(seconds) &&
        seconds > 0) {
      budget = std::min(budget,
                        std::chrono::duration<double>(seconds > 1 ? seconds - 0.5 : seconds / 2));
    }
  }
  return RequestContext(RequestContext::Clock::now() +
                            std::chrono::duration_cast<RequestContext::Clock::duration>(budget),
                        r.clientGone);
}

// Reads one collection's figures with three small aggregations, each answered with a handful of
// documents at most: the counts per status, the oldest claim in progress and the stale claims.
QueueSample readQueue(const RequestContext& ctx, const std::string& collection) {
  QueueSample q;
  q.collection = collection;
  for (auto status : kQueueStatusLabels) q.rows.emplace(status, 0);

  BsonPtr counts(BCON_NEW("0", "{", "$group", "{", "_id", BCON_UTF8("$status"), "n", "{", "$sum",
                          BCON_INT32(1), "}", "}", "}"));
  auto read = aggregateEach(
      dbClient, kDatabase, collection, *counts, ctx, [&](const bson_t& doc) -> Result<void> {
        std::string_view status;
        bson_iter_t it;
        if (bson_iter_init_find(&it, &doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) {
          uint32_t len = 0;
          const char* s = bson_iter_utf8(&it, &len);
          status = std::string_view(s, len);
        }
        // Only the four statuses of the queue become labels: any other text would add a series.
        auto known = std::ranges::find(kQueueStatusLabels, status);
        q.rows[std::string(known != std::end(kQueueStatusLabels) ? status : "other")] +=
            numberIn(doc, "n");
        return {};
      });
  if (!read) return q;

  const int64_t nowMs = unixMillisNow();
  BsonPtr oldest(BCON_NEW("0", "{", "$match", "{", "status", BCON_UTF8("in_progress"), "claimedAt",
                          "{", "$type", BCON_UTF8("date"), "}", "}", "}",                //
                          "1", "{", "$sort", "{", "claimedAt", BCON_INT32(1), "}", "}",  //
                          "2", "{", "$limit", BCON_INT32(1), "}",                        //
                          "3", "{", "$project", "{", "_id", BCON_INT32(0), "claimedAt",
                          BCON_INT32(1), "}", "}"));
  read = aggregateEach(
      dbClient, kDatabase, collection, *oldest, ctx, [&](const bson_t& doc) -> Result<void> {
        bson_iter_t it;
        if (bson_iter_init_find(&it, &doc, "claimedAt") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
          // A worker whose clock runs ahead of ours makes a claim from the future: not yet old.
          q.oldestClaimAgeSeconds =
              std::max<double>(0, static_cast<double>(nowMs - bson_iter_date_time(&it)) / 1000);
        }
        return {};
      });
  if (!read) return q;

  BsonPtr stale(BCON_NEW("0", "{", "$match", "{", "status", BCON_UTF8("in_progress"), "claimedAt",
                         "{", "$lt", BCON_DATE_TIME(nowMs - kStaleAfterMs), "}", "}", "}",  //
                         "1", "{", "$count", BCON_UTF8("n"), "}"));
  read = aggregateEach(dbClient, kDatabase, collection, *stale, ctx,
                       [&](const bson_t& doc) -> Result<void> {
                         q.staleClaims = numberIn(doc, "n");
                         return {};
                       });
  q.ok = read.has_value();
  return q;
}

}  // namespace

void handleMetrics(Response& w, const Request& r) {
  const RequestContext ctx = scrapeContext(r);
  const std::string active = activeColl();
  std::vector<QueueSample> samples;
  for (const char* name : {"faculty", "student"}) samples.push_back(readQueue(ctx, name));
  w.status = 200;
  w.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.body = renderMetrics(samples, active);
}

void handleHealthz(Response& w, const Request& r) {
  const RequestContext ctx(RequestContext::Clock::now() + kHealthTimeout, r.clientGone);
  if (auto pong = ping(dbClient, ctx); !pong) {
    writeError(w, 503, pong.error().message);
  } else {
    writeLine(w, "ok");
  }
  w.setHeader("Cache-Control", "no-store");
}

}  // namespace monitor
