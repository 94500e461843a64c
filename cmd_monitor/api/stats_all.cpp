/*
 * Builds one JSON object from the active collection's name and the counts of each of kCollections,
 * read one after another.
 */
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
    out.append("\":");
    // A collection that cannot be counted puts its error under its own name; the others still
    // follow and the status stays 200.
    appendCollCounts(out, collCounts(app.pool(), ctx, name));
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
