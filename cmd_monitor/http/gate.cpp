#include "http/gate.hpp"

#include <utility>

namespace monitor {
namespace {
// Set before the server starts, read-only afterwards.
RequestGate& gate() {
  static RequestGate g;
  return g;
}
}  // namespace

void setRequestGate(RequestGate g) {
  gate() = std::move(g);
}

std::optional<Response> passGate(Request& r, std::string_view route) {
  if (!gate()) return std::nullopt;
  return gate()(r, route);
}

}  // namespace monitor
