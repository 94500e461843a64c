#include "base/facts.hpp"

#include <gtest/gtest.h>

#include <set>

namespace monitor {
namespace {

// The dashboard tells collections apart by name and by key, and acts on a status by its role:
// a second collection with the same key, or a second status with a role, would be taken for
// the first.
TEST(Facts, NamesKeysAndRolesAreUnique) {
  std::set<std::string_view> names, keys;
  for (const auto& c : kCollections) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_TRUE(keys.insert(c.key).second) << c.key;
    EXPECT_FALSE(c.label.empty()) << c.name;
  }
  std::set<std::string_view> statuses;
  std::set<StatusRole> roles;
  for (const auto& s : kStatuses) {
    EXPECT_TRUE(statuses.insert(s.name).second) << s.name;
    if (s.role != StatusRole::None) {
      EXPECT_TRUE(roles.insert(s.role).second) << s.name;
    }
  }
  for (auto role :
       {StatusRole::Queued, StatusRole::Claimed, StatusRole::Done, StatusRole::Failed}) {
    EXPECT_FALSE(statusOf(role).empty()) << roleName(role);
  }
  EXPECT_TRUE(isCollection(kDefaultCollection));
  EXPECT_FALSE(isCollection(""));
}

// Code that meets a stored status acts by its role: each status maps back to its own role, and
// text that is no status, or differs only in case, has none.
TEST(Facts, StatusesMapToTheirRoles) {
  for (const auto& s : kStatuses) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(findStatus(s.name), &s);
    EXPECT_EQ(roleOf(s.name), s.role);
    if (s.role != StatusRole::None) {
      EXPECT_EQ(statusOf(s.role), s.name);
    }
  }
  for (std::string_view other : {"", "other", "PENDING", "Done", " done"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(findStatus(other), nullptr);
    EXPECT_EQ(roleOf(other), StatusRole::None);
  }
}

}  // namespace
}  // namespace monitor
