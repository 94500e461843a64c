#pragma once
// The progress of the actions that run now, by the token the client gave them (query value `op`),
// so that a page can show how far a long action has come while it waits for its reply
// (/api/progress?op=TOKEN). Bounded: the most recent kMaxProgressEntries tokens are kept, finished
// ones included, so that the last figures of an action can still be read once it has ended.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

inline constexpr size_t kMaxProgressEntries = 64;
inline constexpr size_t kMaxProgressTokenBytes = 40;

struct ProgressEntry {
  std::string token;
  int64_t done = 0;   // rows handled so far (changed or left)
  int64_t total = 0;  // rows in the set
  bool running = true;
};

class ActionProgress {
 public:
  // True when `token` is a usable token: 1 to kMaxProgressTokenBytes letters, digits, "-" or "_".
  [[nodiscard]] static bool validToken(std::string_view token);

  void update(std::string_view token, int64_t done, int64_t total, bool running);
  [[nodiscard]] std::optional<ProgressEntry> find(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::deque<ProgressEntry> entries_;  // newest at the back
};

}  // namespace monitor
