#pragma once
// The reply bytes the process holds in memory: bodies built and not yet sent (or being sent).
// Each one is counted by a ReplyReservation that lives as long as the body; a handler about to
// build a large reply asks replyBudgetExhausted() first and refuses while the budget is spent, so
// that clients that stop reading cannot make memory grow without end. Thread-safe.

#include <cstddef>

namespace monitor {

// Bytes held now, in all reservations.
size_t replyBytesHeld();

// True while the bytes held reach `budget` (the server's limit, see http/limits.hpp).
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

}  // namespace monitor
