/*
 * Counts the rows of the two collections by status in the database and writes them, with the
 * active collection's name, as one JSON object. handleAPIStatsAll calls collCounts for each
 * collection in turn; a count that fails appears as zeros, not as an error. The finished body is
 * hashed for its entity tag.
 */
#include <vector>

#include "db.hpp"
#include "etag.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "rows.hpp"
#include "state.hpp"

namespace monitor {

std::map<std::string, int64_t> collCounts(const RequestContext& ctx, const std::string& collection) {
  // The map is sorted by key, so the reply lists the keys in the same order each time and equal
  // counts give equal bytes, and thus an equal hash.
  std::map<std::string, int64_t> counts{
      {"done", 0}, {"failed", 0}, {"in_progress", 0}, {"pending", 0}, {"total", 0}};
  bson_t pipeline = BSON_INITIALIZER;
  bson_t stage, group, sum;
  // Builds {"0": {"$group": {"_id": "$status", "n": {"$sum": 1}}}}: BSON writes an array as a
  // document keyed by index. The nested documents share one buffer and must be ended innermost
  // first.
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$group", &group);
  BSON_APPEND_UTF8(&group, "_id", "$status");
  BSON_APPEND_DOCUMENT_BEGIN(&group, "n", &sum);
  BSON_APPEND_INT32(&sum, "$sum", 1);
  bson_append_document_end(&group, &sum);
  bson_append_document_end(&stage, &group);
  bson_append_document_end(&pipeline, &stage);
  BsonPtr pipelineOwner(&pipeline);

  struct Group {
    std::string key;
    int64_t n;
  };
  std::vector<Group> groups;
  auto result = aggregateEach(dbClient, kDatabase, collection, pipeline, ctx,
                              [&](const bson_t& doc) -> Result<void> {
                                // A group whose _id is not text, such as the null group of rows
                                // without a status, keeps the empty key and so counts in the total
                                // only.
                                Group g{{}, 0};
                                bson_iter_t it;
                                if (bson_iter_init_find(&it, &doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) {
                                  uint32_t len = 0;
                                  const char* s = bson_iter_utf8(&it, &len);
                                  g.key.assign(s, len);
                                }
                                if (bson_iter_init_find(&it, &doc, "n")) {
                                  // $sum over int32 ones gives an int32 and turns to int64 when
                                  // that overflows, so both types are read.
                                  if (BSON_ITER_HOLDS_INT32(&it)) g.n = bson_iter_int32(&it);
                                  if (BSON_ITER_HOLDS_INT64(&it)) g.n = bson_iter_int64(&it);
                                }
                                // Groups are set aside until the read has ended, so that one
                                // failing midway leaves no partial sums in `counts`.
                                groups.push_back(std::move(g));
                                return {};
                              });
  // The counts come whole or not at all: a failed read shows zeros.
  if (!result) return counts;
  for (const auto& g : groups) {
    if (g.key == kPending || g.key == kInProgress || g.key == kDone || g.key == kFailed) {
      // Groups of 3 pending and 2 with an unknown status give pending 3 and total 5.
      counts[g.key] = g.n;
    }
    counts["total"] += g.n;
  }
  return counts;
}

void handleAPIStatsAll(Response& w, const Request& r) {
  const RequestContext ctx = requestContext(r);
  const std::string active = activeColl();
  std::string out = "{\"active\":";
  json::appendString(out, active);
  for (const char* name : {"faculty", "student"}) {
    out.append(",\"");
    out.append(name);
    out.append("\":{");
    bool first = true;
    for (const auto& [key, n] : collCounts(ctx, name)) {
      if (!first) out.push_back(',');
      first = false;
      json::appendString(out, key);
      out.push_back(':');
      json::appendInt(out, n);
    }
    out.push_back('}');
  }
  out.append("}\n");
  w.setHeader("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(out);
  BodyHash hash;
  hash.update(w.body);
  applyEntityTag(w, r, hash.digest());
}

}  // namespace monitor
