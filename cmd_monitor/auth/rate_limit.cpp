/*
 * Counts failed sign-ins per address in a window that starts with the first failure. fail creates
 * or raises an entry and refusedFor reads it; both drop an entry whose window has passed when they
 * meet it, so no timer is needed. Both hold the mutex throughout, and makeRoom relies on its
 * caller holding it.
 */
#include "auth/rate_limit.hpp"

#include <algorithm>

namespace monitor {

// Limits of zero are raised to one: with no room for a single address, makeRoom would look for the
// oldest entry of an empty map and erase its end.
FailureLimiter::FailureLimiter(size_t maxFailures, Clock::duration window, size_t maxAddresses)
    : maxFailures_(std::max<size_t>(maxFailures, 1)),
      window_(window),
      maxAddresses_(std::max<size_t>(maxAddresses, 1)) {}

std::optional<std::chrono::seconds> FailureLimiter::refusedFor(const std::string& address,
                                                               Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.failures < maxFailures_) return std::nullopt;
  const auto left = it->second.since + window_ - now;
  if (left <= Clock::duration::zero()) {
    entries_.erase(it);
    return std::nullopt;
  }
  // Rounded up: a client that waits as long as it is told is served.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  return std::max(seconds, std::chrono::seconds(1));
}

bool FailureLimiter::fail(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it != entries_.end() && now - it->second.since >= window_) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    makeRoom(now);
    it = entries_.emplace(address, Entry{0, now}).first;
  }
  // Equality, not >=, makes this true once per entry: with a limit of 10, the tenth failure
  // returns true and an eleventh false.
  return ++it->second.failures == maxFailures_;
}

void FailureLimiter::makeRoom(Clock::time_point now) {
  if (entries_.size() < maxAddresses_) return;
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.since >= window_; });
  if (entries_.size() < maxAddresses_) return;
  auto oldest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
  entries_.erase(oldest);
}

}  // namespace monitor
