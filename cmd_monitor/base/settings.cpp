#include "base/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace monitor {

std::optional<uint64_t> positiveSetting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace monitor
