#pragma once
// The queue's facts, each in one place: the collections the monitor serves, the status values a
// row takes and what each means, how old a claim is before it counts as stale, and how often the
// dashboard polls. The C++ code reads them here; the dashboard gets them as one JSON object
// written into its script (factsJson), never as literals of its own. A new collection or status is
// one line here.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

// A collection of database "vorn" the monitor serves. `label` is its title on the dashboard;
// `key` is a short name, unique among the collections, for the dashboard's element ids.
struct CollectionFact {
  std::string_view name;
  std::string_view label;
  std::string_view key;
};
inline constexpr std::array kCollections = {
    CollectionFact{"faculty", "Faculty", "f"},
    CollectionFact{"student", "Student", "s"},
};
// The collection active at start when none is named.
inline constexpr std::string_view kDefaultCollection = kCollections[0].name;

// Whether `name` is one of kCollections.
constexpr bool isCollection(std::string_view name) {
  for (const auto& c : kCollections) {
    if (c.name == name) return true;
  }
  return false;
}

// The collections' names joined for a message: "faculty or student" with `separator` ", " and
// `lastSeparator` " or " (with three, "a, b or c").
std::string joinCollectionNames(std::string_view separator, std::string_view lastSeparator);

// What a status means to the monitor: waiting for a worker, claimed by one, finished, or failed
// (requeued by a retry). A status without a role is counted and shown, and nothing acts on it.
enum class StatusRole { Queued, Claimed, Done, Failed, None };

// A status value as stored in a row, its label on the dashboard, and its role.
struct StatusFact {
  std::string_view name;
  std::string_view label;
  StatusRole role;
};
// In the order the dashboard lists them.
inline constexpr std::array kStatuses = {
    StatusFact{"pending", "Pending", StatusRole::Queued},
    StatusFact{"in_progress", "In progress", StatusRole::Claimed},
    StatusFact{"done", "Done", StatusRole::Done},
    StatusFact{"failed", "Failed", StatusRole::Failed},
};

// The fact of a stored status value, or nullptr when it is none of kStatuses.
constexpr const StatusFact* findStatus(std::string_view name) {
  for (const auto& s : kStatuses) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The role of a stored status value: None for a status without a role or one not in kStatuses.
constexpr StatusRole roleOf(std::string_view name) {
  const StatusFact* s = findStatus(name);
  return s ? s->role : StatusRole::None;
}

// The stored value of the status with `role` (each role but None has exactly one status).
constexpr std::string_view statusOf(StatusRole role) {
  for (const auto& s : kStatuses) {
    if (s.role == role) return s.name;
  }
  return {};
}

// The name of a role, as the dashboard knows it ("queued", "claimed", "done", "failed", "").
constexpr std::string_view roleName(StatusRole role) {
  switch (role) {
    case StatusRole::Queued:
      return "queued";
    case StatusRole::Claimed:
      return "claimed";
    case StatusRole::Done:
      return "done";
    case StatusRole::Failed:
      return "failed";
    case StatusRole::None:
      break;
  }
  return "";
}

// A claim older than this is stale: a reclaim without `minutes` requeues it, the dashboard marks
// it and counts it on its reclaim button.
inline constexpr int kStaleClaimMinutes = 15;
// How often an open, visible dashboard polls.
inline constexpr std::chrono::milliseconds kPollInterval{3000};

// The facts as the dashboard reads them, one JSON object (safe inside a <script> element):
// {"collections":[{"name","label","key"}...],"statuses":[{"name","label","role"}...],
//  "rowFields":[{"key","kind"}...],"staleMinutes":15,"pollMs":3000}, where a row field's kind is
// "int", "text" or "time" (see base/row_fields.hpp).
const std::string& factsJson();

}  // namespace monitor
