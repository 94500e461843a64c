#include "api/state.hpp"

#include <mutex>

namespace monitor {

Pool* dbClient = nullptr;

namespace {
std::mutex collMutex;
std::string collName = "faculty";
}  // namespace

std::string activeColl() {
  std::lock_guard lock(collMutex);
  return collName;
}

void setActiveColl(std::string name) {
  std::lock_guard lock(collMutex);
  collName = std::move(name);
}

}  // namespace monitor
