#pragma once
// The HTTP server: event-driven connections on one I/O thread, keep-alive, requests dispatched
// (dispatch.hpp) through the route table the program gives (hooks.hpp) on a bounded pool of
// handler threads, with deadlines and limits on what each client may hold (see connection.hpp and
// limits.hpp). Requests with headers over 64 KiB get 431, bodies over 1 MiB get 413 unread, and
// malformed requests get 400; each of those closes the connection. A handler that throws gets its
// client a 500 and a log line; any other failure on a connection (while sending, say) closes that
// connection; the process goes on. Listening and accepted sockets are close-on-exec.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/hooks.hpp"

namespace monitor {

// What a browser's request needs, with room to spare; not megabytes per connection.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Listens on `config.address` ("host:port" or ":port"; an empty host means every interface, IPv4
// and IPv6; port 0 or an empty port, a free port the system chooses) and serves requests through
// its hooks, with its limits and TLS, until serving fails. The configuration is kept for the life
// of the process (what it points to must live as long). Once the listener is open, and before the
// first connection is accepted, calls `onListening` (if set) with the port it is bound to. Returns
// only with the failure ("listen tcp :8080: bind: address already in use"); `onListening` is then
// not called if the listener never opened.
[[nodiscard]] Result<void> serve(
    ServerConfig config, const std::function<void(unsigned short boundPort)>& onListening = {});

// True when a listen address admits only clients of this machine (localhost, 127.0.0.0/8, ::1).
bool isLoopbackListenAddress(std::string_view addr);

// The dashboard URL announced at start-up for a listen address.
std::string dashboardUrl(std::string_view addr);
// The same, with the port the listener was bound to in place of the address's own.
std::string dashboardUrl(std::string_view addr, unsigned short boundPort);

}  // namespace monitor
