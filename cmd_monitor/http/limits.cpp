#include "http/limits.hpp"

#include "base/settings.hpp"

namespace monitor {

ServerLimits limitsFromEnvironment() {
  ServerLimits l;
  auto ms = [](const char* name, std::chrono::milliseconds& field) {
    if (auto v = positiveSetting(name)) field = std::chrono::milliseconds(*v);
  };
  auto count = [](const char* name, size_t& field) {
    if (auto v = positiveSetting(name)) field = static_cast<size_t>(*v);
  };
  ms("MONITOR_HEADER_TIMEOUT_MS", l.headerTimeout);
  ms("MONITOR_IDLE_TIMEOUT_MS", l.idleTimeout);
  ms("MONITOR_WRITE_STALL_TIMEOUT_MS", l.writeStallTimeout);
  count("MONITOR_MAX_CONNECTIONS", l.maxConnections);
  count("MONITOR_MAX_CONNECTIONS_PER_CLIENT", l.maxConnectionsPerClient);
  count("MONITOR_REPLY_BUDGET_BYTES", l.replyBudgetBytes);
  return l;
}

}  // namespace monitor
