#include <map>
#include <string>

#include "api/app.hpp"
#include "api/handlers.hpp"
#include "base/facts.hpp"
#include "base/json.hpp"
#include "http/etag.hpp"
#include "store/queue.hpp"

namespace monitor {
namespace {

// Per-status counts of a collection of database "vorn", counted by the database: a key for each
// of kStatuses, and "total", are always present. A collection that cannot be counted gives the
// database's error, never zeros: a missing collection counts as empty.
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

}  // namespace

void handleAPIStatsAll(App& app, Response& w, const Request& r) {
  const RequestContext ctx = requestContext(r);
  const std::string active = app.activeColl();
  std::string out = "{\"active\":";
  json::appendString(out, active);
  for (const auto& c : kCollections) {
    const std::string name(c.name);
    out.append(",\"");
    out.append(name);
    out.append("\":{");
    auto counts = collCounts(app.pool(), ctx, name);
    // A collection that could not be counted says why, in place of counts that would read as
    // an empty queue.
    if (!counts) {
      out.append("\"error\":");
      json::appendString(out, counts.error().message);
      out.push_back('}');
      continue;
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
  out.append("}\n");
  w.setHeader("Content-Type", "application/json");
  w.status = 200;
  BodyHash hash;
  hash.update(out);
  w.body = std::move(out);
  applyEntityTag(w, r, hash.digest());
}

}  // namespace monitor
