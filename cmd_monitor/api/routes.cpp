#include <array>
#include <utility>

#include "api/handlers.hpp"

namespace monitor {

namespace {
constexpr std::array<std::pair<std::string_view, Handler>, 9> kRoutes{{
    {"/api/rows", handleAPIRows},
    {"/api/stats", handleAPIStats},
    {"/api/retry", handleAPIRetry},
    {"/api/switch", handleAPISwitch},
    {"/api/reclaim", handleAPIReclaim},
    {"/api/stats-all", handleAPIStatsAll},
    {"/api/actions", handleAPIActions},
    {"/metrics", handleMetrics},
    {"/healthz", handleHealthz},
}};
}  // namespace

Handler route(std::string_view path) {
  for (const auto& [pattern, handler] : kRoutes) {
    if (path == pattern) return handler;
  }
  return handleIndex;
}

std::string_view routeName(std::string_view path) {
  for (const auto& [pattern, handler] : kRoutes) {
    if (path == pattern) return pattern;
  }
  return "/";
}

}  // namespace monitor
