/*
 * Keeps process-wide atomic counts of reply bytes held and large builds under way. Reservations
 * add and subtract their bytes, and a permit combines a build slot with a reservation of the
 * expected size.
 */
#include "http/reply_budget.hpp"

#include <atomic>
#include <utility>

#include "http/limits.hpp"

namespace monitor {
namespace {
std::atomic<size_t> held{0};
std::atomic<int> largeBuilds{0};
std::atomic<size_t> lastLarge{0};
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
    // Gives back this object's own bytes first; overwriting them would leave them counted for
    // good.
    reset();
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ReplyReservation::reset() {
  // Zeroing bytes_ makes a second reset, or the destructor after a move, subtract nothing.
  if (bytes_ != 0) held.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
}

LargeBuildPermit::LargeBuildPermit() {
  const size_t likely = lastLarge.load(std::memory_order_relaxed);
  const size_t now = replyBytesHeld();
  // With a budget of 160 MB, 100 held and 70 expected are refused.
  if (now != 0 && now + likely > serverLimits().replyBudgetBytes) return;
  // fetch_add returns the count before this build, so the thirteenth sees 12 and takes its
  // increment back.
  if (largeBuilds.fetch_add(1, std::memory_order_relaxed) >= kMaxLargeBuilds) {
    largeBuilds.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  granted_ = true;
  estimate_ = ReplyReservation(likely);
}

LargeBuildPermit::~LargeBuildPermit() {
  if (granted_) largeBuilds.fetch_sub(1, std::memory_order_relaxed);
}

void noteLargeReply(size_t bytes) {
  lastLarge.store(bytes, std::memory_order_relaxed);
}

}  // namespace monitor
