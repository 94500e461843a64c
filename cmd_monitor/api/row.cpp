// /api/row?srNo=N: one row of the active collection as stored, for its detail view, with the
// operators' actions on it that the action log still holds.

#include <fmt/format.h>

#include "api/actions.hpp"
#include "api/app.hpp"
#include "api/collection_header.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "base/json.hpp"
#include "store/row_detail.hpp"

namespace monitor {
namespace {

// Whether an action's parameters name row `srNo` alone ("srNo=42", "srNo=42 seen=failed").
bool namesRow(const ActionRecord& a, int64_t srNo) {
  const std::string key = fmt::format("srNo={}", srNo);
  return a.params == key || a.params.starts_with(key + " ");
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
  out += "]}";
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  setCollectionHeader(w, active);
  w.body = std::move(out);
}

}  // namespace monitor
