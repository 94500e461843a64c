#include "http/reply_budget.hpp"

#include <utility>

namespace monitor {

ReplyReservation::ReplyReservation(ReplyBudget& budget, size_t bytes)
    : budget_(&budget), bytes_(bytes) {
  budget_->held_.fetch_add(bytes, std::memory_order_relaxed);
}

ReplyReservation::ReplyReservation(ReplyReservation&& o) noexcept
    : budget_(o.budget_), bytes_(std::exchange(o.bytes_, 0)) {}

ReplyReservation& ReplyReservation::operator=(ReplyReservation&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = o.budget_;
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ReplyReservation::reset() {
  if (bytes_ != 0) budget_->held_.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
}

LargeBuildPermit::LargeBuildPermit(ReplyBudget& budget) : budget_(budget) {
  const size_t likely = budget_.lastLarge_.load(std::memory_order_relaxed);
  const size_t now = budget_.held();
  if (now != 0 && now + likely > budget_.budget_) return;
  if (budget_.largeBuilds_.fetch_add(1, std::memory_order_relaxed) >= kMaxLargeBuilds) {
    budget_.largeBuilds_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  granted_ = true;
  estimate_ = ReplyReservation(budget_, likely);
}

LargeBuildPermit::~LargeBuildPermit() {
  if (granted_) budget_.largeBuilds_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace monitor
