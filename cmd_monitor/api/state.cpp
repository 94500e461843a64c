/*
 * Keeps the client pool pointer and the active collection's name, which one mutex guards so that a
 * reader copies it whole.
 */
#include "api/state.hpp"

#include <mutex>

#include "base/facts.hpp"

namespace monitor {

Pool* dbClient = nullptr;

namespace {
std::mutex collMutex;
std::string collName(kDefaultCollection);
}  // namespace

std::string activeColl() {
  std::lock_guard lock(collMutex);
  return collName;
}

void setActiveColl(std::string name) {
  std::lock_guard lock(collMutex);
  collName = std::move(name);
}

void setCollectionHeader(Response& w, std::string_view coll) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value;
  for (unsigned char c : coll) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      value.push_back(static_cast<char>(c));
    } else {
      // High four bits first: a space (0x20) becomes %20. `c` must be unsigned, or a byte from
      // 0x80 up could index before kHex.
      value += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  w.setHeader("X-Vorn-Collection", value);
}

}  // namespace monitor
