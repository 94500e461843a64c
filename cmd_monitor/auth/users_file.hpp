#pragma once
// The users file: who may sign in, and in which role. One user per line, "name:role:hash", where
// the role is "viewer" or "operator" and the hash is what `monitor -hash-password` prints; blank
// lines and lines starting with "#" are skipped, a trailing carriage return is dropped. A name is
// not empty and holds no colon and no control character. Error messages name the line and never
// hold a hash.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace monitor {

enum class Role { Viewer, Operator };

std::string_view roleName(Role role);
// "viewer" or "operator"; nothing for any other text.
std::optional<Role> parseRole(std::string_view text);

struct UserEntry {
  std::string name;
  Role role = Role::Viewer;
  std::string hash;
};

// The users of a file's text, in file order; fails on the first bad line ("line 3: ...") and on a
// file with no user. Pure; thread-safe.
[[nodiscard]] Result<std::vector<UserEntry>> parseUsers(std::string_view text);

// Reads and parses the file; errors begin with the file's name ("users file F: line 3: ...").
[[nodiscard]] Result<std::vector<UserEntry>> loadUsersFile(const std::string& path);

// Reads a whole small file (a token, a users file); errors name the file and the system's reason.
[[nodiscard]] Result<std::string> readSmallFile(const std::string& path, std::string_view what);

}  // namespace monitor
