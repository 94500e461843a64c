#pragma once
// What the program gives the server to serve, in one configuration handed over once at start
// (serve() in server.hpp): the route table, where each route carries its rules; the access check
// that sign-in makes of every routed request; the hook that logs actions; the host names served;
// the TLS context; and the limits. The server knows no endpoint by name: the program (main) builds
// these from the endpoints. Plain values, read-only once serving begins, safe to read from every
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/limits.hpp"
#include "http/reply_budget.hpp"
#include "http/served_hosts.hpp"
#include "http/tls.hpp"
#include "http/types.hpp"

namespace monitor {

// Who may call a route. Open: anyone, signed in or not (the health check). Read: a signed-in
// viewer or operator. Action: an operator; it changes the queue or the active collection, and is
// logged. Probe: like Read, and run on threads of its own so that its deadline (a health check's,
// a scrape's) is not eaten up by requests waiting for a slow database.
enum class AccessClass { Open, Read, Action, Probe };

// Which methods a route takes; any other gets 405 "POST only" before its handler runs.
enum class MethodRule { Any, PostOnly };

// How an action is logged: its name, the query key its log entry names as its parameters
// ("srNo=3"), and whether that key names the collection acted on (a switch) rather than the
// active one. A handler may give the collection, parameters and outcome itself (Response::action).
struct ActionRule {
  std::string_view name;
  std::string_view param;
  bool paramIsCollection = false;
};

struct Route {
  std::string_view pattern;  // the exact (decoded) path it takes
  Handler handler;
  MethodRule methods = MethodRule::Any;
  AccessClass access = AccessClass::Read;
  ActionRule action = {};  // for AccessClass::Action
};

// The route table: routes matched by exact path, and the route (named "/") of every path none of
// them takes.
struct Routes {
  std::vector<Route> table;
  Route fallback;

  // The route for `path`: its own, or `fallback`.
  [[nodiscard]] const Route& route(std::string_view path) const;
  // The pattern of the route that takes `path`: the path itself for a routed one, "/" for every
  // path the fallback takes. A bounded set of values, fit for a metric label.
  [[nodiscard]] std::string_view routeName(std::string_view path) const;

 private:
  [[nodiscard]] const Route* find(std::string_view path) const;
};

// Called on a handler thread with the request (path, headers, client address set) and the route
// that will take it. Returns the reply that refuses the request, or nothing to let it go on; it
// may fill in the request's `user` and `role`.
using AccessCheck = std::function<std::optional<Response>(Request& r, const Route& route)>;

// Called once for every request an action route took, with its reply: the handler's, or the
// refusal of the method rule or the access check (`refusedBySignIn` true for the latter).
using ActionHook = std::function<void(const Route& route, const Request& r, const Response& w,
                                      bool refusedBySignIn)>;

// Everything dispatch calls out to for a request.
struct ServerHooks {
  Routes routes;
  AccessCheck access;  // empty: every request goes on
  ActionHook onAction;
  ServedHosts hosts;  // the names every route answers for (see served_hosts.hpp)
};

// The whole of what serve() is given.
struct ServerConfig {
  // "host:port" or ":port"; an empty host means every interface, IPv4 and IPv6; port 0 or an
  // empty port, a free port the system chooses. Its host is served as well as `hooks.hosts`.
  std::string address;
  ServerHooks hooks;
  // The TLS context for a new connection (read at each accept, so that a reload takes effect),
  // or empty for plain HTTP.
  std::function<std::shared_ptr<TlsContext>()> tls;
  ServerLimits limits;
  // Counts the reply bytes held in memory (see reply_budget.hpp); lives as long as the process.
  ReplyBudget* replies = nullptr;
};

}  // namespace monitor
