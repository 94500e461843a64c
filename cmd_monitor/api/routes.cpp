/*
 * Builds the table that ties each path to its handler, method rule, access class and action log
 * entry. Every handler shares the one App passed in, held by reference, so that App must outlive
 * the returned Routes and all copies of its handlers.
 */
#include "api/app.hpp"
#include "api/handlers.hpp"

namespace monitor {

namespace {
// One handler of the endpoints, bound to the state it serves.
template <void (*H)(App&, Response&, const Request&)>
Handler bound(App& app) {
  // H is fixed at compile time, so each instance captures nothing but the reference to `app`.
  return [&app](Response& w, const Request& r) { H(app, w, r); };
}
}  // namespace

Routes routes(App& app) {
  using enum AccessClass;
  // Designated initialisers must keep the order in which the members are declared; a member left
  // out takes its default, so a new entry that writes should state its access and action itself.
  // The two retry paths share the action name "retry" and differ in `param`, the query value given
  // for each: `srNo` or `set`. The fallback stands outside the table with its own pattern.
  return Routes{
      .table =
          {
              {.pattern = "/api/rows", .handler = bound<handleAPIRows>(app)},
              {.pattern = "/api/stats", .handler = bound<handleAPIStats>(app)},
              {.pattern = "/api/row", .handler = bound<handleAPIRow>(app)},
              {.pattern = "/api/retry",
               .handler = bound<handleAPIRetry>(app),
               .methods = MethodRule::PostOnly,
               .access = Action,
               .action = {.name = "retry", .param = "srNo"}},
              {.pattern = "/api/retry-set",
               .handler = bound<handleAPIRetrySet>(app),
               .methods = MethodRule::PostOnly,
               .access = Action,
               .action = {.name = "retry", .param = "set"}},
              {.pattern = "/api/switch",
               .handler = bound<handleAPISwitch>(app),
               .access = Action,
               .action = {.name = "switch", .param = "coll", .paramIsCollection = true}},
              {.pattern = "/api/reclaim",
               .handler = bound<handleAPIReclaim>(app),
               .methods = MethodRule::PostOnly,
               .access = Action,
               .action = {.name = "reclaim", .param = "minutes"}},
              {.pattern = "/api/stats-all", .handler = bound<handleAPIStatsAll>(app)},
              {.pattern = "/api/actions", .handler = bound<handleAPIActions>(app)},
              {.pattern = "/api/progress", .handler = bound<handleAPIProgress>(app)},
              {.pattern = "/api/live", .handler = bound<handleAPILive>(app)},
              {.pattern = "/metrics", .handler = bound<handleMetrics>(app), .access = Probe},
              {.pattern = "/healthz", .handler = bound<handleHealthz>(app), .access = Open},
          },
      .fallback = {.pattern = "/", .handler = bound<handleIndex>(app)},
  };
}

}  // namespace monitor
