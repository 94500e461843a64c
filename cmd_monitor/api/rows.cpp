#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "api/collection_header.hpp"
#include "api/handlers.hpp"
#include "api/row_deltas.hpp"
#include "api/shared_read.hpp"
#include "base/json.hpp"
#include "http/etag.hpp"
#include "http/reply_budget.hpp"
#include "store/rows.hpp"

namespace monitor {

namespace {

// The token that names a read: its number in decimal.
std::optional<uint64_t> parseToken(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The reply to a request that brings `since` (a token of an earlier reply, or "" for none): the
// rows that changed since that read, by place in srNo order, or all of them.
void writeDelta(DeltaStore& deltas, Response& w, const RowsRead& read, std::string_view since) {
  const size_t n = read.rows.size();
  std::string head = "{\"token\":\"" + std::to_string(read.seq) + "\",\"count\":";
  json::appendInt(head, static_cast<int64_t>(n));
  deltas.keep(read.collection, read.seq, read.rowHashes);

  // The changed places, unless the whole list is the better answer: an unknown or too old token,
  // another count, or more than half of the rows changed.
  std::vector<size_t> changed;
  bool full = true;
  if (auto seq = parseToken(since)) {
    if (auto base = deltas.base(read.collection, *seq); base && base->size() == n) {
      full = false;
      const auto& now = *read.rowHashes;
      for (size_t i = 0; i < n && !full; ++i) {
        if ((*base)[i] == now[i]) continue;
        changed.push_back(i);
        full = changed.size() * 2 > n;
      }
    }
  }
  if (full) {
    std::vector<std::string> pieces;
    pieces.reserve(read.pieces.size() + 2);
    pieces.push_back(head + ",\"rows\":");
    pieces.insert(pieces.end(), read.pieces.begin(), read.pieces.end());
    pieces.emplace_back("}\n");
    w.body = std::move(pieces);
    return;
  }
  std::string out = std::move(head);
  out.append(",\"changes\":[");
  for (size_t k = 0; k < changed.size(); ++k) {
    if (k) out.push_back(',');
    out.push_back('[');
    json::appendInt(out, static_cast<int64_t>(changed[k]));
    out.push_back(',');
    out.append(read.rowJson(changed[k]));
    out.push_back(']');
  }
  out.append("]}\n");
  w.body = std::move(out);
}

}  // namespace

void handleAPIRows(App& app, Response& w, const Request& r) {
  const RequestContext ctx = requestContext(r);
  const std::string coll = app.activeColl();
  // Large replies may take the reply budget (Unavailable): the client comes back rather than
  // memory growing.
  auto read = app.reads().read(coll, ctx, /*needRows=*/true);
  if (!read) return writeFailure(w, read.error());
  // A row that could not be decoded fails the list, as it fails the counts.
  if (auto strict = (*read)->strictError()) return writeFailure(w, *strict);
  if ((*read)->encodeError) return writeFailure(w, *(*read)->encodeError);
  w.setHeader("Content-Type", "application/json");
  setCollectionHeader(w, coll);
  w.status = 200;
  // The likely size of the next large reply: the whole list, which any reply may have to be.
  size_t whole = 0;
  for (const auto& piece : (*read)->pieces) whole += piece.size();
  app.replies().noteLargeReply(whole);
  for (const auto& [key, value] : parseQuery(r.rawQuery)) {
    if (key == "since") return writeDelta(app.deltas(), w, **read, value);
  }
  // The body encoded once for every request that shared the read; each reply sends a copy.
  w.body = (*read)->pieces;
  applyEntityTag(w, r, (*read)->bodyHash);
}

}  // namespace monitor
