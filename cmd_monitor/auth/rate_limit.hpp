#pragma once
// Failed sign-ins per client address. An address that fails `maxFailures` times within `window`
// is refused (HTTP 429) until that window, which began with its first failure, has passed;
// then its count starts afresh. At most `maxAddresses` addresses are remembered: past that, those
// whose window has passed are forgotten, then, if need be, the one whose window began first.
// Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace monitor {

class FailureLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  FailureLimiter(size_t maxFailures, Clock::duration window, size_t maxAddresses = 10000);

  // While `address` is refused, how long it still is (at least one second); else nothing.
  [[nodiscard]] std::optional<std::chrono::seconds> refusedFor(
      const std::string& address, Clock::time_point now = Clock::now());
  // Counts one failure; returns true when it brought the address to its limit.
  bool fail(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    size_t failures = 0;
    Clock::time_point since;
  };
  void makeRoom(Clock::time_point now);

  size_t maxFailures_;
  Clock::duration window_;
  size_t maxAddresses_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace monitor
