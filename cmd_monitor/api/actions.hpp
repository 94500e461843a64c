#pragma once
// The action log: every retry, reclaim and switch, whoever asked and however it ended, as one log
// line, one entry in a bounded list of the most recent ones (served at /api/actions) and one count
// in monitor_actions_total. Which routes act, and how each is logged, the route table says
// (ActionRule in http/hooks.hpp). Thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"

namespace monitor {

// How many actions the list keeps; older ones are dropped.
inline constexpr size_t kMaxRecentActions = 200;

struct ActionRecord {
  std::string time;        // RFC 3339, UTC
  std::string user;        // the signed-in user, or the client's address when no one signs in
  std::string action;      // "retry", "reclaim", "switch"
  std::string collection;  // acted on (for a switch: the collection made active)
  std::string params;      // the request's parameters as the action read them ("srNo=3")
  bool ok = false;
  std::string outcome;  // "matched=1 modified=1", or the error reply's status and text
};

// One action as /api/actions writes it: an object with the fields of ActionRecord, in their order,
// the collection left out where the reply names it once for all (a row's detail).
void appendActionJson(std::string& out, const ActionRecord& a, bool withCollection = true);

class ActionLog {
 public:
  // Records the action that `w` answered for `r`: `outcome` is the success text and is used only
  // when w's status is 200; otherwise the outcome is the status and the reply's text.
  void record(const Request& r, std::string_view action, std::string_view collection,
              std::string params, const Response& w, std::string outcome);

  // The kept actions, newest first.
  [[nodiscard]] std::vector<ActionRecord> recent() const;

  // The kept actions as a JSON array, newest first: objects with the fields of ActionRecord.
  [[nodiscard]] std::string recentJson() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ActionRecord> recent_;  // newest at the front
};

}  // namespace monitor
