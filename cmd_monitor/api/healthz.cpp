#include <chrono>

#include "api/app.hpp"
#include "api/handlers.hpp"
#include "store/db.hpp"

namespace monitor {
namespace {
constexpr auto kHealthTimeout = std::chrono::seconds(2);
}  // namespace

void handleHealthz(App& app, Response& w, const Request& r) {
  const RequestContext ctx(requestStart(r) + kHealthTimeout, r.clientGone);
  if (auto pong = ping(app.pool(), ctx); !pong) {
    writeError(w, 503, pong.error().message);
  } else {
    writeLine(w, "ok");
  }
  w.setHeader("Cache-Control", "no-store");
}

}  // namespace monitor
