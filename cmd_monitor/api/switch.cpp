#include "api/handlers.hpp"
#include "api/request_params.hpp"
#include "api/state.hpp"
#include "base/facts.hpp"

namespace monitor {

void handleAPISwitch(Response& w, const Request& r) {
  if (auto why = foreignOrigin(r)) return writeError(w, 403, *why);
  std::string coll = r.query("coll");
  if (!isCollection(coll)) {
    return writeError(w, 400, "coll must be " + joinCollectionNames(", ", " or "));
  }
  setActiveColl(coll);
  writeLine(w, coll);
}

}  // namespace monitor
