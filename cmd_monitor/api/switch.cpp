/*
 * Changes the active collection after checking the request's origin and the name, and records the
 * attempt. switchColl returns early on a refusal, but recordAction still runs after it, so
 * refusals are recorded as well.
 */
#include "api/actions.hpp"
#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "api/state.hpp"
#include "base/facts.hpp"

namespace monitor {
namespace {

// The switch itself; `outcome` is what the action log records of it.
void switchColl(Response& w, const Request& r, const std::string& coll, std::string& outcome) {
  if (auto why = foreignOrigin(r)) return writeError(w, 403, *why);
  if (!isCollection(coll)) {
    return writeError(w, 400, "coll must be " + joinCollectionNames(", ", " or "));
  }
  // Read before the change, or it would name the new collection.
  outcome = "active was " + activeColl();
  setActiveColl(coll);
  writeLine(w, coll);
}

}  // namespace

void handleAPISwitch(Response& w, const Request& r) {
  const std::string coll = r.query("coll");
  std::string outcome;
  switchColl(w, r, coll, outcome);
  recordAction(r, "switch", coll, "coll=" + coll, w, std::move(outcome));
}

}  // namespace monitor
