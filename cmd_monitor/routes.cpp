/*
 * Maps a request path to its handler by exact match in a small constant table; a path not in it,
 * such as "/api/rows/" with its trailing slash, goes to handleIndex.
 */
#include <array>
#include <utility>

#include "handlers.hpp"

namespace monitor {

Handler route(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, Handler>, 6> kRoutes{{
      {"/api/rows", handleAPIRows},
      {"/api/stats", handleAPIStats},
      {"/api/retry", handleAPIRetry},
      {"/api/switch", handleAPISwitch},
      {"/api/reclaim", handleAPIReclaim},
      {"/api/stats-all", handleAPIStatsAll},
  }};
  for (const auto& [pattern, handler] : kRoutes) {
    if (path == pattern) return handler;
  }
  return handleIndex;
}

}  // namespace monitor
