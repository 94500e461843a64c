/*
 * Hands arguments and environment values over as owned copies, bytes unchanged; a variable set to
 * nothing gives an empty string, not nullopt.
 */
#include "process_text.hpp"

#include <cstdlib>
#include <string>

namespace monitor {

std::vector<std::string> commandLineUtf8(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environmentUtf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void consoleUtf8() {}

}  // namespace monitor
