/*
 * Serves two kinds of request on one path: without `sub` the reply becomes a new subscriber's
 * event stream, with it the page's ask goes to the live feed.
 */
#include "api/app.hpp"
#include "api/handlers.hpp"
#include "api/live.hpp"

namespace monitor {

void handleAPILive(App& app, Response& w, const Request& r) {
  w.setHeader("Cache-Control", "no-store");
  if (const std::string sub = r.query("sub"); !sub.empty()) {
    const std::string what = r.query("ask");
    if (what != "whole" && what != "hidden" && what != "shown")
      return writeError(w, 400, "ask must be whole, hidden or shown");
    // The ask's word was checked above, so false here can only mean an unknown subscriber.
    if (!app.live().ask(sub, what)) return writeError(w, 404, "no such subscriber");
    return writeLine(w, "ok");
  }
  auto subscription = app.live().subscribe();
  w.status = 200;
  w.setHeader("Content-Type", "text/event-stream");
  // A buffering proxy in front would hold the events back.
  w.setHeader("X-Accel-Buffering", "no");
  w.stream = std::move(subscription.stream);
}

}  // namespace monitor
