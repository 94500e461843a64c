#pragma once
// What any one client may hold of the server: deadlines per phase of a connection, how many
// connections are kept (in all and per client address), how many requests wait for a handler,
// and how many reply bytes may be held in memory at once. The defaults are the program's; tests
// and the benchmark shorten them through environment variables, read by limitsFromEnvironment:
//   MONITOR_HEADER_TIMEOUT_MS, MONITOR_IDLE_TIMEOUT_MS, MONITOR_WRITE_STALL_TIMEOUT_MS,
//   MONITOR_MAX_CONNECTIONS, MONITOR_MAX_CONNECTIONS_PER_CLIENT, MONITOR_REPLY_BUDGET_BYTES.
// A value that is not a positive decimal number is ignored. A server is given its limits once
// (ServerConfig in hooks.hpp).

#include <chrono>
#include <cstddef>

namespace monitor {

struct ServerLimits {
  // The whole request header (request line and fields) must arrive within this time of its first
  // byte; a request's body within the same time again.
  std::chrono::milliseconds headerTimeout{10'000};
  // A keep-alive connection with no request under way is closed after this long.
  std::chrono::milliseconds idleTimeout{60'000};
  // A reply of which no byte is taken by the client for this long is dropped. Each write that
  // makes progress starts the time again, so a slow but steady client gets a large reply whole.
  std::chrono::milliseconds writeStallTimeout{30'000};
  // Connections held at once; also kept below the open-file limit (see connectionCap).
  size_t maxConnections = 4096;
  // Connections one client address may hold while others want theirs (see connection.hpp).
  size_t maxConnectionsPerClient = 512;
  // Reply bytes held in memory (being built, waiting to be sent or being sent); a request for
  // rows that would pass it is answered 503 with Retry-After (see http/reply_budget.hpp).
  size_t replyBudgetBytes = size_t{160} << 20;
  // Handler threads (which block on the database), and requests that may wait for one. /healthz
  // and /metrics have threads of their own (probeThreads), so that they answer within their
  // deadlines however long other requests wait for the database.
  size_t handlerThreads = 16;
  size_t probeThreads = 4;
  size_t maxQueuedRequests = 1024;
};

// The defaults above with the environment's overrides.
ServerLimits limitsFromEnvironment();

}  // namespace monitor
