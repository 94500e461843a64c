#pragma once
// The action log: every retry, reclaim and switch, whoever asked and however it ended, as one log
// line, one entry in a bounded list of the most recent ones (served at /api/actions) and one count
// in monitor_actions_total. Thread-safe.

#include <cstddef>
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

// Records the action that `w` answered for `r`: `outcome` is the success text and is used only
// when w's status is 200; otherwise the outcome is the status and the reply's text.
void recordAction(const Request& r, std::string_view action, std::string_view collection,
                  std::string params, const Response& w, std::string outcome);

// Records an action the request gate refused before any handler ran (a viewer's retry, say),
// taken from the route ("/api/retry") and the request's query. Routes of no action are ignored.
void recordRefusedAction(const Request& r, std::string_view route, const Response& refusal);

// The kept actions, newest first.
std::vector<ActionRecord> recentActions();

// The kept actions as a JSON array, newest first: objects with the fields of ActionRecord.
std::string recentActionsJson();

// Forgets every kept action (tests).
void clearRecentActions();

}  // namespace monitor
