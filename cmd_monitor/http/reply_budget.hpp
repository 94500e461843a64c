#pragma once
// The reply bytes a server holds in memory: bodies built and not yet sent (or being sent). Each one
// is counted by a ReplyReservation that lives as long as the body; a handler about to build a
// large reply asks for a LargeBuildPermit first and refuses while the budget is spent, so that
// clients that stop reading cannot make memory grow without end. Thread-safe.

#include <atomic>
#include <cstddef>

namespace monitor {

class ReplyBudget {
 public:
  explicit ReplyBudget(size_t budgetBytes) : budget_(budgetBytes) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // Bytes held now, in all reservations.
  [[nodiscard]] size_t held() const { return held_.load(std::memory_order_relaxed); }
  // True while the bytes held reach the budget.
  [[nodiscard]] bool exhausted() const { return held() >= budget_; }
  // The size of a large reply just built: the likely size of the next one.
  void noteLargeReply(size_t bytes) { lastLarge_.store(bytes, std::memory_order_relaxed); }

 private:
  friend class ReplyReservation;
  friend class LargeBuildPermit;
  const size_t budget_;
  std::atomic<size_t> held_{0};
  std::atomic<int> largeBuilds_{0};
  std::atomic<size_t> lastLarge_{0};
};

// Counts `bytes` as held in `budget` (which outlives it) from construction until destruction (or
// reset). Movable, not copyable.
class ReplyReservation {
 public:
  ReplyReservation() = default;
  ReplyReservation(ReplyBudget& budget, size_t bytes);
  ~ReplyReservation() { reset(); }
  ReplyReservation(ReplyReservation&& o) noexcept;
  ReplyReservation& operator=(ReplyReservation&& o) noexcept;
  ReplyReservation(const ReplyReservation&) = delete;
  ReplyReservation& operator=(const ReplyReservation&) = delete;
  void reset();

 private:
  ReplyBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

// Leave to build one large reply (every row of a collection), held for the build: at most
// `kMaxLargeBuilds` at once, and only while the bytes held plus this build's likely size (that of
// the last large reply, see noteLargeReply) fit the budget, which the permit holds for it until it
// ends. So large replies neither take every handler thread nor grow memory past the budget while
// clients are slow to take them. One build is always let through when nothing is held.
inline constexpr int kMaxLargeBuilds = 12;
class LargeBuildPermit {
 public:
  explicit LargeBuildPermit(ReplyBudget& budget);
  ~LargeBuildPermit();
  LargeBuildPermit(const LargeBuildPermit&) = delete;
  LargeBuildPermit& operator=(const LargeBuildPermit&) = delete;
  // True when the permit was granted; false when the budget is spent or the builds are many.
  [[nodiscard]] bool granted() const { return granted_; }

 private:
  ReplyBudget& budget_;
  bool granted_ = false;
  ReplyReservation estimate_;
};

}  // namespace monitor
