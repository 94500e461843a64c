#include "store/rows.hpp"
#include "api/handlers.hpp"
#include "api/state.hpp"
#include "base/reply_budget.hpp"
#include "http/etag.hpp"
#include "http/piece_buffer.hpp"

namespace monitor {

void handleAPIRows(Response& w, const Request& r) {
  // Replies of every row are the large ones: while those held (built, or waiting on clients that
  // read slowly, and those being built) would pass the budget, or many are being built, the
  // client is told to come back rather than memory growing or every handler thread reading rows.
  const LargeBuildPermit permit;
  if (!permit.granted()) {
    writeError(w, 503, "503 Service Unavailable: too many replies in flight, retry shortly");
    w.setHeader("Retry-After", "5");
    return;
  }
  const RequestContext ctx = requestContext(r);
  // Rows are encoded as they are decoded, into pieces that are never copied to grow: the reply is
  // the only copy of the collection we hold, and it is held once.
  // The body's hash is taken row by row, while each row's bytes are still in the cache.
  PieceBuffer body;
  BodyHash hash;
  body.append("[");
  hash.update("[");
  bool any = false;
  auto result = fetchRows(dbClient, ctx, activeColl(), [&](const RowView& row) -> Result<void> {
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
    w.body = body.take();
    noteLargeReply(w.body.size());
    hash.update("]\n");
  } else {
    constexpr std::string_view kNone = "null\n";
    w.body = std::string(kNone);
    hash = BodyHash{};
    hash.update(kNone);
  }
  applyEntityTag(w, r, hash.digest());
}

}  // namespace monitor
