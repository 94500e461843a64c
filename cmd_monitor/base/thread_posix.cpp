#include "base/thread.hpp"

#include <thread>
#include <utility>

namespace monitor {

void startDetached(std::move_only_function<void()> fn) {
  std::thread(std::move(fn)).detach();
}

}  // namespace monitor
