#include <map>
#include <string>

#include "api/app.hpp"
#include "api/handlers.hpp"
#include "api/stats.hpp"
#include "base/facts.hpp"
#include "base/json.hpp"
#include "http/etag.hpp"

namespace monitor {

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
