/*
 * Keeps recent row hashes in memory per collection, in a map that one mutex guards. Storing a read
 * and looking one up both renew the collection's idle time. Storing also starts a background
 * thread if none runs; it drops idle collections and ends once the map is empty.
 */
#include "api/row_deltas.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace monitor {
namespace {

using Clock = std::chrono::steady_clock;

struct Bases {
  std::deque<std::pair<uint64_t, std::shared_ptr<const std::vector<uint64_t>>>> reads;
  Clock::time_point lastAsked;
};

std::mutex mutex;
std::map<std::string, Bases, std::less<>> byCollection;
bool reaperRunning = false;  // guarded by mutex

// Drops the bases of collections no client has asked for a while. Runs while any are kept.
void reap() {
  for (;;) {
    // Sleeps without the lock, for a quarter of the idle time plus 10 ms but at most 5 s: the
    // default two minutes would give 30.01 s, so 5 s applies.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        deltaIdle() / 4 + std::chrono::milliseconds(10), std::chrono::seconds(5)));
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    std::erase_if(byCollection,
                  [&](const auto& kv) { return now - kv.second.lastAsked > deltaIdle(); });
    if (byCollection.empty()) {
      // Cleared under the same lock that found the map empty: a base added earlier keeps this
      // thread running, and one added later starts a new thread.
      reaperRunning = false;
      return;
    }
  }
}

}  // namespace

std::chrono::milliseconds deltaIdle() {
  static const std::chrono::milliseconds idle = [] {
    if (const char* ms = std::getenv("MONITOR_DELTA_IDLE_MS")) {
      char* end = nullptr;
      const long long v = std::strtoll(ms, &end, 10);
      if (end != ms && *end == '\0' && v > 0) return std::chrono::milliseconds(v);
    }
    return std::chrono::milliseconds(std::chrono::minutes(2));
  }();
  return idle;
}

void keepDeltaBase(const std::string& collection, uint64_t seq,
                   std::shared_ptr<const std::vector<uint64_t>> rowHashes) {
  std::lock_guard lock(mutex);
  Bases& b = byCollection[collection];
  b.lastAsked = Clock::now();
  // Several replies can come from one read; storing its seq again would push out an older base for
  // nothing.
  if (std::ranges::any_of(b.reads, [&](const auto& r) { return r.first == seq; })) return;
  b.reads.emplace_back(seq, std::move(rowHashes));
  while (b.reads.size() > kDeltaBasesPerCollection) b.reads.pop_front();
  if (!reaperRunning) {
    reaperRunning = true;
    startDetached(reap);
  }
}

std::shared_ptr<const std::vector<uint64_t>> deltaBase(const std::string& collection,
                                                       uint64_t seq) {
  std::lock_guard lock(mutex);
  auto it = byCollection.find(collection);
  if (it == byCollection.end()) return nullptr;
  it->second.lastAsked = Clock::now();
  for (const auto& [s, hashes] : it->second.reads) {
    // The caller shares ownership, so the hashes stay valid after the lock is released even if the
    // base is dropped meanwhile.
    if (s == seq) return hashes;
  }
  return nullptr;
}

uint64_t deltaBaseBytes() {
  std::lock_guard lock(mutex);
  uint64_t n = 0;
  for (const auto& [coll, b] : byCollection) {
    for (const auto& [s, hashes] : b.reads) n += hashes->size() * sizeof(uint64_t);
  }
  return n;
}

}  // namespace monitor
