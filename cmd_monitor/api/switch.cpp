/*
 * Makes the collection named in the query the active one, after checking the request's origin and
 * then the name.
 */
#include "api/actions.hpp"
#include "api/app.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "base/facts.hpp"

namespace monitor {

void handleAPISwitch(App& app, Response& w, const Request& r) {
  const std::string coll = r.query("coll");
  if (auto why = foreignOrigin(r)) return writeError(w, 403, *why);
  if (!isCollection(coll)) {
    return writeError(w, 400, "coll must be " + joinCollectionNames(", ", " or "));
  }
  // Read before the change below, or it would name the new collection.
  w.action.outcome = "active was " + app.activeColl();
  app.setActiveColl(coll);
  writeLine(w, coll);
}

}  // namespace monitor
