// /api/row?srNo=N: one row of the active collection as stored, for its detail view, with the
// operators' actions on it that the action log still holds and its status changes as the
// monitor's reads saw them.

#include <fmt/format.h>

#include "api/actions.hpp"
#include "api/app.hpp"
#include "api/collection_header.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "base/datetime.hpp"
#include "base/json.hpp"
#include "store/row_detail.hpp"

namespace monitor {
namespace {

// Whether an action's parameters name row `srNo` alone ("srNo=42", "srNo=42 seen=failed").
bool namesRow(const ActionRecord& a, int64_t srNo) {
  const std::string key = fmt::format("srNo={}", srNo);
  return a.params == key || a.params.starts_with(key + " ");
}

// A time as the action log writes it: UTC, always three digits of milliseconds.
void appendTime(std::string& out, DateTime t) {
  const int32_t millis = t.nanos / 1'000'000;
  t.nanos = 0;
  std::string text;
  if (!appendRfc3339(text, t))
    text = "?";
  else
    text.insert(text.size() - 1, fmt::format(".{:03}", millis));
  json::appendString(out, text);
}

// "history":{"since":TIME,"changes":[{"from":S,"to":S,"at":TIME,"after":TIME},...]}, oldest
// first; since null for a row no read has followed.
void appendHistoryJson(std::string& out, const std::optional<RowStatusHistory>& h) {
  out += ",\"history\":{\"since\":";
  if (h) {
    appendTime(out, h->since);
  } else {
    out += "null";
  }
  out += ",\"changes\":[";
  bool first = true;
  if (h) {
    for (const StatusChange& c : h->changes) {
      if (!first) out += ',';
      first = false;
      out += "{\"from\":";
      json::appendString(out, c.from);
      out += ",\"to\":";
      json::appendString(out, c.to);
      out += ",\"at\":";
      appendTime(out, c.at);
      out += ",\"after\":";
      appendTime(out, c.after);
      out += '}';
    }
  }
  out += "]}";
}

}  // namespace

void handleAPIRow(App& app, Response& w, const Request& r) {
  const auto srNo = scanInt(r.query("srNo"));
  if (!srNo) return writeError(w, 400, "use srNo=<number>");
  const std::string active = app.activeColl();
  const RequestContext ctx = requestContext(r);
  auto row = readStoredRow(app.pool(), ctx, active, *srNo);
  if (!row) return writeFailure(w, row.error());
  std::string out = "{\"collection\":";
  json::appendString(out, active);
  out += fmt::format(",\"srNo\":{},\"found\":{},\"fields\":[", *srNo, row->has_value());
  if (*row) {
    bool first = true;
    for (const StoredField& f : **row) {
      if (!first) out += ',';
      first = false;
      out += "{\"key\":";
      json::appendString(out, f.key);
      out += ",\"kind\":";
      json::appendString(out, f.kind);
      out += ",\"value\":";
      json::appendString(out, f.value);
      out += '}';
    }
  }
  out += "],\"actions\":[";
  bool first = true;
  for (const ActionRecord& a : app.actions().recent()) {
    if (a.collection != active || !namesRow(a, *srNo)) continue;
    if (!first) out += ',';
    first = false;
    appendActionJson(out, a, /*withCollection=*/false);
  }
  out += ']';
  appendHistoryJson(out, app.history().of(active, *srNo));
  out += '}';
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  setCollectionHeader(w, active);
  w.body = std::move(out);
}

}  // namespace monitor
