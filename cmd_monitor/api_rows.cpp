#include <fmt/format.h>

#include "etag.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "piece_buffer.hpp"
#include "rows.hpp"
#include "state.hpp"

namespace monitor {

void handleAPIRows(Response& w, const Request& r) {
  const RequestContext ctx = requestContext(r);
  // Rows are encoded as they are decoded, into pieces that are never copied to grow: the reply is
  // the only copy of the collection we hold, and it is held once.
  // The body's hash is taken row by row, while each row's bytes are still in the cache.
  PieceBuffer body;
  BodyHash hash;
  body.append("[");
  hash.update("[");
  bool any = false;
  auto result = forEachRow(ctx, activeColl(), [&](const RowView& row) -> Result<void> {
    std::string& piece = body.roomFor(1 + rowJsonBound(row));
    const size_t start = piece.size();
    if (any) piece.push_back(',');
    any = true;
    auto written = appendRowJson(piece, row);
    hash.update(std::string_view(piece).substr(start));
    return written;
  });
  if (!result) return writeError(w, 500, result.error().message);
  w.setHeader("Content-Type", "application/json");
  w.status = 200;
  if (any) {
    body.append("]\n");
    w.body.clear();
    w.bodyPieces = body.take();
    hash.update("]\n");
  } else {
    w.body = "null\n";
    hash = BodyHash{};
    hash.update(w.body);
  }
  applyEntityTag(w, r, hash.digest());
}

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
  auto result = forEachRow(ctx, activeColl(), [&](const RowView& row) -> Result<void> {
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
  w.status = 200;
  w.body = encodeStats(s);
  BodyHash hash;
  hash.update(w.body);
  applyEntityTag(w, r, hash.digest());
}

}  // namespace monitor
