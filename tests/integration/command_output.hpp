#pragma once
// What a shell command writes on its standard output (and what it sends there of its standard
// error, when the command says 2>&1), read whole.

#include <cstdio>
#include <string>

namespace testing_support {

inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace testing_support
