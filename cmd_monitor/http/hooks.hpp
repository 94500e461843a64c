#pragma once
// What the program gives the server to serve: the route table now, and whatever else the server
// calls out to for each request. The server knows no endpoint by name; the program (main) builds
// these from the endpoints and hands them to serve() and dispatch(). Plain values, read-only once
// serving begins, safe to read from every thread.

#include <span>
#include <string_view>

#include "http/types.hpp"

namespace monitor {

// One route: the exact (decoded) path it takes and its handler. A probe route (a health check, a
// scrape) runs on threads of its own, so that its deadline is not eaten up by a queue of requests
// waiting for a slow database.
struct Route {
  std::string_view pattern;
  Handler handler = nullptr;
  bool probe = false;
};

// The route table: routes matched by exact path, and the handler (named "/") of every path none
// of them takes. `table` is not owned: it lives as long as the process (a constant array).
struct Routes {
  std::span<const Route> table;
  Handler fallback = nullptr;

  // The handler for `path`: its route's, or `fallback`.
  [[nodiscard]] Handler route(std::string_view path) const;
  // The pattern of the route that takes `path`: the path itself for a routed one, "/" for every
  // path the fallback takes. A bounded set of values, fit for a metric label.
  [[nodiscard]] std::string_view routeName(std::string_view path) const;
  // Whether `path` is a probe route's.
  [[nodiscard]] bool probe(std::string_view path) const;

 private:
  [[nodiscard]] const Route* find(std::string_view path) const;
};

// Everything the server calls out to, given by the program at start.
struct ServerHooks {
  Routes routes;
};

}  // namespace monitor
