#pragma once
// The reply bytes the process holds in memory: bodies built and not yet sent (or being sent).
// Each one is counted by a ReplyReservation that lives as long as the body; a handler about to
// build a large reply asks replyBudgetExhausted() first and refuses while the budget is spent, so
// that clients that stop reading cannot make memory grow without end. Thread-safe.

#include <cstddef>

namespace monitor {

// Bytes held now, in all reservations.
size_t replyBytesHeld();

// True while the bytes held reach the budget (the server's limit, see limits.hpp).
bool replyBudgetExhausted();

// Counts `bytes` as held from construction until destruction (or reset). Movable, not copyable.
class ReplyReservation {
 public:
  ReplyReservation() = default;
  explicit ReplyReservation(size_t bytes);
  ~ReplyReservation() { reset(); }
  ReplyReservation(ReplyReservation&& o) noexcept;
  ReplyReservation& operator=(ReplyReservation&& o) noexcept;
  ReplyReservation(const ReplyReservation&) = delete;
  ReplyReservation& operator=(const ReplyReservation&) = delete;
  void reset();

 private:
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
  LargeBuildPermit();
  ~LargeBuildPermit();
  LargeBuildPermit(const LargeBuildPermit&) = delete;
  LargeBuildPermit& operator=(const LargeBuildPermit&) = delete;
  // True when the permit was granted; false when the budget is spent or the builds are many.
  [[nodiscard]] bool granted() const { return granted_; }

 private:
  bool granted_ = false;
  ReplyReservation estimate_;
};

// The size of a large reply just built: the likely size of the next one.
void noteLargeReply(size_t bytes);

}  // namespace monitor
