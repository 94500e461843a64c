#include <fmt/format.h>

#include "api/app.hpp"
#include "api/handlers.hpp"
#include "page/page.hpp"

namespace monitor {

void handleIndex(App& app, Response& w, const Request& r) {
  const std::string nonce = makeNonce();
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  // The page runs only its own inline script and style (by this reply's nonce) and its rows
  // worker (made from a blob), talks only to this origin, and may not be framed: a page of
  // another site cannot lay it under a decoy and borrow the operator's clicks.
  w.setHeader("Content-Security-Policy",
              fmt::format("default-src 'none'; script-src 'nonce-{0}'; style-src 'nonce-{0}'; "
                          "worker-src blob:; connect-src 'self'; img-src 'self'; base-uri 'none'; "
                          "form-action 'none'; frame-ancestors 'none'",
                          nonce));
  w.setHeader("X-Frame-Options", "DENY");
  w.status = 200;
  w.body = app.indexTemplate().render(app.activeColl(), nonce, r.role);
}

}  // namespace monitor
