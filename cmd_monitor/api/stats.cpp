#include "api/stats.hpp"

#include "api/app.hpp"
#include "api/collection_header.hpp"
#include "api/handlers.hpp"
#include "api/shared_read.hpp"
#include "base/facts.hpp"
#include "base/json.hpp"
#include "http/reply_budget.hpp"
#include "store/queue.hpp"
#include "store/rows.hpp"

namespace monitor {

Result<std::map<std::string, int64_t>> collCounts(Pool* pool, const RequestContext& ctx,
                                                  const std::string& collection) {
  std::map<std::string, int64_t> counts{{"total", 0}};
  for (const auto& s : kStatuses) counts.emplace(s.name, 0);
  auto groups = countByStatus(pool, ctx, collection);
  // The counts come whole or not at all.
  if (!groups) return std::unexpected(groups.error());
  for (const auto& [status, n] : *groups) {
    if (findStatus(status)) counts[status] = n;
    counts["total"] += n;
  }
  return counts;
}

void appendCollCounts(std::string& out, const Result<std::map<std::string, int64_t>>& counts) {
  out.push_back('{');
  if (!counts) {
    out.append("\"error\":");
    json::appendString(out, counts.error().message);
    out.push_back('}');
    return;
  }
  bool first = true;
  for (const auto& [key, n] : *counts) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, key);
    out.push_back(':');
    json::appendInt(out, n);
  }
  out.push_back('}');
}

std::string encodeStats(const Stats& s) {
  // The keys name the reply's fields, one per status role, and stay as they are whatever the
  // stored status values are called ("inProgress" counts the claimed ones).
  std::string out = "{\"total\":";
  json::appendInt(out, s.Total);
  out.append(",\"pending\":");
  json::appendInt(out, s.Pending);
  out.append(",\"inProgress\":");
  json::appendInt(out, s.InProgress);
  out.append(",\"done\":");
  json::appendInt(out, s.Done);
  out.append(",\"failed\":");
  json::appendInt(out, s.Failed);
  out.append(",\"nodes\":{");
  bool first = true;
  for (const auto& [node, count] : s.Nodes) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, node);
    out.push_back(':');
    json::appendInt(out, count);
  }
  out.append("},\"updated\":");
  // The local clock always lies within the years 0..9999.
  if (!json::appendTime(out, s.Updated, s.UpdatedOffset)) out.append("null");
  out.append("}\n");
  return out;
}

void handleAPIStats(App& app, Response& w, const Request& r) {
  const RequestContext ctx = requestContext(r);
  const std::string coll = app.activeColl();
  // The counts come from the read this request shares with others (its /api/rows among them).
  auto read = app.reads().read(coll, ctx, /*needRows=*/false);
  if (!read) return writeFailure(w, read.error());
  // Counts that leave out what a row could not tell are not given.
  if (auto strict = (*read)->strictError()) return writeFailure(w, *strict);
  Stats s = (*read)->stats;
  // The time the data were read, not the time of the reply.
  s.Updated = (*read)->startedAt;
  s.UpdatedOffset = localOffsetSeconds(s.Updated.seconds);
  w.setHeader("Content-Type", "application/json");
  setCollectionHeader(w, coll);
  w.status = 200;
  // No entity tag: the reply names the time of its read, so no two are alike.
  w.body = encodeStats(s);
}

}  // namespace monitor
