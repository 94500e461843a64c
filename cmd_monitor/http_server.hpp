#pragma once
// The HTTP server: one detached thread per connection, keep-alive, requests dispatched through the
// route table. Requests with headers over 1 MiB get 431, bodies over 1 MiB get 413 unread, and
// malformed requests get 400; each of those closes the connection. A handler that throws gets its
// client a 500 and a log line; the process goes on.

#include <string>
#include <string_view>

#include "error.hpp"
#include "http_types.hpp"

namespace monitor {

inline constexpr size_t kMaxHeaderBytes = 1 << 20;
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Listens on `addr` ("host:port" or ":port"; an empty host means every interface, IPv4 and IPv6)
// and serves until serving fails. Returns only with that failure ("listen tcp :8080: bind:
// address already in use").
[[nodiscard]] Result<void> serve(const std::string& addr);

// Handles one request whose method, headers and probe are set in `r`, from its request target
// ("/path?query" or an absolute URL): cleans the path (307 to the clean one, query kept), parses
// the query and runs the route's handler. Fills in `r.path` and `r.rawQuery`.
Response dispatch(Request& r, std::string_view target);

// The dashboard URL announced at start-up for a listen address.
std::string dashboardUrl(std::string_view addr);

}  // namespace monitor
