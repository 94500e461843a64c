/*
 * Builds the server's limits once from the defaults and the environment, and hands out the same
 * read-only object from then on, so later changes to the environment have no effect.
 */
#include "http/limits.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace monitor {
namespace {

std::optional<uint64_t> positiveSetting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses trailing text, so "10s" gives nothing, as do an empty value, a sign, an
  // overflow and 0; the caller's default then stays.
  if (ec != std::errc{} || end != s.data() + s.size() || value == 0) return std::nullopt;
  return value;
}

ServerLimits readLimits() {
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

}  // namespace

const ServerLimits& serverLimits() {
  // Initialising a local static is thread-safe, so concurrent first callers wait for one read.
  static const ServerLimits limits = readLimits();
  return limits;
}

}  // namespace monitor
