#pragma once
// The request gate: a check, set once at start-up, that every routed request passes before its
// handler runs (sign-in and roles; see auth/gate.hpp). The server knows nothing of what it checks.

#include <functional>
#include <optional>
#include <string_view>

#include "http/types.hpp"

namespace monitor {

// Called on a handler thread with the request (path, headers, client address set) and the path of
// the route that will take it. Returns the reply that refuses the request, or nothing to let it
// go on; it may fill in the request's `user` and `role`.
using RequestGate = std::function<std::optional<Response>(Request& r, std::string_view route)>;

// Sets the gate; call before serving. Without one every request goes on.
void setRequestGate(RequestGate gate);

// Runs the gate, if any.
std::optional<Response> passGate(Request& r, std::string_view route);

}  // namespace monitor
