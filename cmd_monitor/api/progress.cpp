/*
 * Keeps the latest figures of each action under its token and serves them as JSON. Writers go
 * through update, and a polling request reaches find through the handler; both take one mutex, so
 * a reply never mixes the figures of two updates.
 */
#include "api/progress.hpp"

#include <algorithm>

#include "api/app.hpp"
#include "api/handlers.hpp"

namespace monitor {

bool ActionProgress::validToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxProgressTokenBytes) return false;
  return std::ranges::all_of(token, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

void ActionProgress::update(std::string_view token, int64_t done, int64_t total, bool running) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(entries_, token, &ProgressEntry::token);
  if (it == entries_.end()) {
    entries_.push_back({.token = std::string(token), .done = 0, .total = 0, .running = true});
    // A new token is at the back, so it is never the one dropped: the 65th pushes out the token
    // first seen longest ago, running or not, since later updates do not move an entry.
    if (entries_.size() > kMaxProgressEntries) entries_.pop_front();
    // Needed anew, as push_back invalidates deque iterators.
    it = std::prev(entries_.end());
  }
  it->done = done;
  it->total = total;
  it->running = running;
}

std::optional<ProgressEntry> ActionProgress::find(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(entries_, token, &ProgressEntry::token);
  if (it == entries_.end()) return std::nullopt;
  // A copy made under the lock, since a later update may drop the entry.
  return *it;
}

void handleAPIProgress(App& app, Response& w, const Request& r) {
  const std::string token = r.query("op");
  if (!ActionProgress::validToken(token)) {
    return writeError(w, 400, "op must be 1 to 40 letters, digits, - or _");
  }
  auto entry = app.progress().find(token);
  if (!entry) return writeError(w, 404, "no action with that op");
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  std::string out = "{\"done\":" + std::to_string(entry->done) +
                    ",\"total\":" + std::to_string(entry->total) +
                    (entry->running ? ",\"running\":true}" : ",\"running\":false}");
  w.body = std::move(out);
}

}  // namespace monitor
