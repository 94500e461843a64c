#include "api/stats.hpp"

#include "api/handlers.hpp"
#include "api/state.hpp"
#include "base/json.hpp"
#include "http/etag.hpp"
#include "store/rows.hpp"

namespace monitor {

std::string encodeStats(const Stats& s) {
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

void handleAPIStats(Response& w, const Request& r) {
  const RequestContext ctx = requestContext(r);
  Stats s;
  // Every row is decoded in full, so a bad row fails the read here too; only the node names of
  // rows in progress are ever copied, once per node.
  const std::string coll = activeColl();
  auto result = fetchRows(dbClient, ctx, coll, [&](const RowView& row) -> Result<void> {
    ++s.Total;
    if (row.Status == kDone) {
      ++s.Done;
    } else if (row.Status == kFailed) {
      ++s.Failed;
    } else if (row.Status == kPending) {
      ++s.Pending;
    } else if (row.Status == kInProgress) {
      ++s.InProgress;
      if (auto it = s.Nodes.find(row.ClaimedBy); it != s.Nodes.end()) {
        ++it->second;
      } else {
        s.Nodes.emplace(row.ClaimedBy, 1);
      }
    }
    return {};
  });
  if (!result) return writeError(w, 500, result.error().message);
  s.Updated = now();
  s.UpdatedOffset = localOffsetSeconds(s.Updated.seconds);
  w.setHeader("Content-Type", "application/json");
  setCollectionHeader(w, coll);
  w.status = 200;
  std::string out = encodeStats(s);
  BodyHash hash;
  hash.update(out);
  w.body = std::move(out);
  applyEntityTag(w, r, hash.digest());
}

}  // namespace monitor
