/*
 * Keeps one process-wide atomic sum of reserved bytes: a reservation adds its size once and takes
 * it off once, and a move passes the size on without touching the sum.
 */
#include "base/reply_budget.hpp"

#include <atomic>
#include <utility>

#include "http/limits.hpp"

namespace monitor {
namespace {
std::atomic<size_t> held{0};
}  // namespace

size_t replyBytesHeld() {
  return held.load(std::memory_order_relaxed);
}

bool replyBudgetExhausted() {
  return replyBytesHeld() >= serverLimits().replyBudgetBytes;
}

ReplyReservation::ReplyReservation(size_t bytes) : bytes_(bytes) {
  held.fetch_add(bytes, std::memory_order_relaxed);
}

ReplyReservation::ReplyReservation(ReplyReservation&& o) noexcept
    : bytes_(std::exchange(o.bytes_, 0)) {}

ReplyReservation& ReplyReservation::operator=(ReplyReservation&& o) noexcept {
  if (this != &o) {
    reset();
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ReplyReservation::reset() {
  // Zeroing the size makes a second reset, such as the destructor's after an explicit one, do
  // nothing.
  if (bytes_ != 0) held.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
}

}  // namespace monitor
