#pragma once
// From a request read off the wire to its reply: the checks every request passes before a route
// takes it, then the route's handler. Runs on a handler thread; touches no socket.

#include <string_view>

#include "http/hooks.hpp"
#include "http/types.hpp"

namespace monitor {

// Handles one request whose method, headers and probe are set in `r`, from its request target
// ("/path?query" or an absolute URL): refuses a host that is not this server's (403, see
// served_hosts.hpp; an absolute URL's authority stands for Host), cleans the path (307 to the clean
// one, query kept), parses the query, then passes the route's rules: the access check, the method
// rule (405 "POST only"), and for an action route the action hook once the reply is known. Runs
// the route's handler. Fills in `r.path` and `r.rawQuery`. Every reply carries the safety headers.
Response dispatch(const ServerHooks& hooks, Request& r, std::string_view target);

}  // namespace monitor
