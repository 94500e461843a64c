#pragma once
// The program's command line and environment as UTF-8, whatever the system's code page: on Windows
// they are read as UTF-16 and converted (the narrow argv and getenv give the ANSI code page, which
// cannot hold every character); elsewhere they are the bytes the program was given.

#include <optional>
#include <string>
#include <vector>

namespace monitor {

// The arguments, argv[0] first. `argc` and `argv` are main's (used as they are except on Windows).
std::vector<std::string> commandLineUtf8(int argc, char** argv);

// The value of environment variable `name` (ASCII), or nothing when it is not set.
std::optional<std::string> environmentUtf8(const char* name);

// Makes the console show UTF-8 text as written (Windows' console output code page); no-op
// elsewhere.
void consoleUtf8();

}  // namespace monitor
