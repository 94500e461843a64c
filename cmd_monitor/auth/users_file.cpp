/*
 * Reads the users file into entries and converts roles to and from text. loadUsersFile takes the
 * whole text from readSmallFile, hands it to parseUsers and puts the path in front of a parse
 * error. Parsing stops at the first bad line, so a caller gets either the complete list or an
 * error.
 */
#include "auth/users_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "auth/credentials.hpp"
#include "base/quote.hpp"

namespace monitor {

std::string_view roleName(Role role) {
  return role == Role::Operator ? "operator" : "viewer";
}

std::optional<Role> parseRole(std::string_view text) {
  if (text == "viewer") return Role::Viewer;
  if (text == "operator") return Role::Operator;
  return std::nullopt;
}

namespace {

// A field as an error message shows it: quoted, unless it holds a password hash, as a name or a
// role does when the fields of a line are out of order.
std::string shown(std::string_view field) {
  if (field.find("$argon2") != std::string_view::npos)
    return "(not shown: it holds a password hash)";
  return quoteText(field);
}

}  // namespace

Result<std::vector<UserEntry>> parseUsers(std::string_view text) {
  std::vector<UserEntry> users;
  // Maps each name to its line, for the duplicate message; std::less<> allows lookup by
  // string_view without building a string.
  std::map<std::string, size_t, std::less<>> lineOf;
  size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    // Blanks are looked past only for this test and not removed: " ann:viewer:..." defines a user
    // whose name starts with a blank.
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto lineError = [&](std::string why) { return fail(fmt::format("line {}: {}", number, why)); };
    const auto nameEnd = line.find(':');
    // Only the first two colons split the line; the hash is all that follows. Without the npos
    // test, nameEnd + 1 would wrap to 0 and the search would start over.
    const auto roleEnd = nameEnd == std::string_view::npos ? nameEnd : line.find(':', nameEnd + 1);
    if (roleEnd == std::string_view::npos)
      return lineError("expected name:role:hash (role viewer or operator)");
    const std::string_view name = line.substr(0, nameEnd);
    const std::string_view role = line.substr(nameEnd + 1, roleEnd - nameEnd - 1);
    const std::string_view hash = line.substr(roleEnd + 1);
    if (name.empty()) return lineError("the user name is empty");
    for (char c : name) {
      // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and
      // be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return lineError(fmt::format("the user name {} holds a control character", shown(name)));
    }
    const auto parsedRole = parseRole(role);
    if (!parsedRole)
      return lineError(fmt::format("role {} is neither viewer nor operator", shown(role)));
    if (hash.empty()) return lineError(fmt::format("user {} has no password hash", shown(name)));
    // Tested at load, so a damaged hash is reported with its line instead of showing up as a
    // failed sign-in.
    if (!isPasswordHash(hash)) {
      return lineError(fmt::format(
          "the password hash of user {} is not an Argon2 hash (make one with -hash-password)",
          shown(name)));
    }
    // A repeated name is an error, so neither line silently wins. Names are compared byte by byte:
    // "Ann" and "ann" are two users.
    if (auto seen = lineOf.find(name); seen != lineOf.end())
      return lineError(fmt::format("user {} is already on line {}", shown(name), seen->second));
    lineOf.emplace(std::string(name), number);
    users.push_back(UserEntry{std::string(name), *parsedRole, std::string(hash)});
  }
  if (users.empty()) return fail("no user in the file");
  return users;
}

Result<std::string> readSmallFile(const std::string& path, std::string_view what) {
  constexpr size_t kMaxBytes = 1 << 20;
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // unique_ptr does not call its deleter for null, so fclose is never given a file that failed to
  // open.
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) {
    text.append(buffer, n);
    // Tested after each block, so a huge file is given up at most 4096 bytes past the limit;
    // exactly 1 MiB is still accepted.
    if (text.size() > kMaxBytes) return fail(fmt::format("{} {}: larger than 1 MiB", what, path));
  }
  // fread returns 0 both at the end and on an error; without this test a file cut short would pass
  // as complete.
  if (std::ferror(file.get())) return fail(fmt::format("{} {}: read error", what, path));
  return text;
}

Result<std::vector<UserEntry>> loadUsersFile(const std::string& path) {
  auto text = readSmallFile(path, "users file");
  // Passed on unchanged, as readSmallFile has already named the file; parseUsers knows no path, so
  // its errors get one below.
  if (!text) return std::unexpected(text.error());
  auto users = parseUsers(*text);
  if (!users) return fail(fmt::format("users file {}: {}", path, users.error().message));
  return users;
}

}  // namespace monitor
