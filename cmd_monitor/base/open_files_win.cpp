#include "base/open_files.hpp"

namespace monitor {

// Windows has no limit on open files (handles) to raise.
Result<void> raiseOpenFileLimit() {
  return {};
}
std::optional<size_t> openFileLimit() {
  return std::nullopt;
}

}  // namespace monitor
