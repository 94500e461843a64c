#include "api/handlers.hpp"
#include "api/state.hpp"
#include "page/page.hpp"

namespace monitor {

void handleIndex(Response& w, const Request&) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.status = 200;
  w.body = indexTemplate->render(activeColl());
}

}  // namespace monitor
