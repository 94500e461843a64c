#include "http/hooks.hpp"

namespace monitor {

const Route* Routes::find(std::string_view path) const {
  for (const auto& r : table) {
    if (r.pattern == path) return &r;
  }
  return nullptr;
}

const Route& Routes::route(std::string_view path) const {
  const Route* r = find(path);
  return r ? *r : fallback;
}

std::string_view Routes::routeName(std::string_view path) const {
  const Route* r = find(path);
  return r ? r->pattern : "/";
}

}  // namespace monitor
