#include <array>

#include "api/handlers.hpp"

namespace monitor {

namespace {
constexpr std::array kRoutes{
    Route{"/api/rows", handleAPIRows},       Route{"/api/stats", handleAPIStats},
    Route{"/api/retry", handleAPIRetry},     Route{"/api/switch", handleAPISwitch},
    Route{"/api/reclaim", handleAPIReclaim}, Route{"/api/stats-all", handleAPIStatsAll},
    Route{"/metrics", handleMetrics, true},  Route{"/healthz", handleHealthz, true},
};
}  // namespace

Routes routes() {
  return Routes{kRoutes, handleIndex};
}

}  // namespace monitor
