/*
 * Ties each path to its handler in a constant table, so nothing has to be registered before
 * routes() is called.
 */
#include "api/handlers.hpp"

namespace monitor {

namespace {
constexpr Route kRoutes[] = {
    {.pattern = "/api/rows", .handler = handleAPIRows},
    {.pattern = "/api/stats", .handler = handleAPIStats},
    {.pattern = "/api/retry", .handler = handleAPIRetry},
    {.pattern = "/api/switch", .handler = handleAPISwitch},
    {.pattern = "/api/reclaim", .handler = handleAPIReclaim},
    {.pattern = "/api/stats-all", .handler = handleAPIStatsAll},
    {.pattern = "/api/actions", .handler = handleAPIActions},
    {.pattern = "/metrics", .handler = handleMetrics, .probe = true},
    {.pattern = "/healthz", .handler = handleHealthz, .probe = true},
};
}  // namespace

Routes routes() {
  // The table has static storage and therefore outlives the value returned here.
  return Routes{.table = kRoutes, .fallback = handleIndex};
}

}  // namespace monitor
