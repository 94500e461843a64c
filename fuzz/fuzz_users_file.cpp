// The users file parser on arbitrary text: what it accepts is a list of well-formed users, one
// per line that is neither blank nor a comment, and what it refuses names a line of the text and
// never holds a password hash.

#include <set>
#include <string>
#include <string_view>

#include "auth/credentials.hpp"
#include "auth/users_file.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!monitor::initCrypto()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0, entries = 0;
  for (size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    ++lines;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] != '#') ++entries;
    at = end + 1;
  }
  const auto users = monitor::parseUsers(text);
  if (users) {
    FUZZ_CHECK(users->size() == entries && entries > 0, text);
    std::set<std::string> names;
    for (const auto& u : *users) {
      FUZZ_CHECK(!u.name.empty() && u.name.find(':') == std::string::npos, u.name);
      for (char c : u.name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, u.name);
      FUZZ_CHECK(names.insert(u.name).second, u.name);
      FUZZ_CHECK(monitor::isPasswordHash(u.hash), u.hash);
      FUZZ_CHECK(text.find(u.name + ":" + std::string(monitor::roleName(u.role)) + ":" + u.hash) !=
                     std::string_view::npos,
                 text);
    }
    return 0;
  }
  const std::string& message = users.error().message;
  if (message != "no user in the file") {
    FUZZ_CHECK(message.starts_with("line "), message);
    const size_t number = std::stoul(message.substr(5));
    FUZZ_CHECK(number >= 1 && number <= lines, message);
  } else {
    FUZZ_CHECK(entries == 0, text);
  }
  FUZZ_CHECK(message.find("$argon2") == std::string::npos, message);
  return 0;
}
