/*
 * Answers questions about a request path through one linear, exact-match search of the route
 * table; the first match wins, and a miss falls back to the "/" defaults.
 */
#include "http/hooks.hpp"

namespace monitor {

const Route* Routes::find(std::string_view path) const {
  for (const auto& r : table) {
    if (r.pattern == path) return &r;
  }
  return nullptr;
}

Handler Routes::route(std::string_view path) const {
  const Route* r = find(path);
  return r ? r->handler : fallback;
}

std::string_view Routes::routeName(std::string_view path) const {
  const Route* r = find(path);
  return r ? r->pattern : "/";
}

bool Routes::probe(std::string_view path) const {
  const Route* r = find(path);
  return r && r->probe;
}

}  // namespace monitor
