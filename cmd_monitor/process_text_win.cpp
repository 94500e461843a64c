/*
 * Fetches the arguments and environment through the wide Windows calls and converts them to UTF-8
 * with one shared helper.
 */
#include "process_text.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

namespace monitor {

namespace {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, as Windows' converter makes it.
std::string utf8(const wchar_t* text) {
  const int units = static_cast<int>(wcslen(text));
  // WideCharToMultiByte rejects a length of zero, so empty text is answered here. The first call
  // below only measures; as units leaves out the terminator, so does the byte count.
  if (units == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> commandLineUtf8(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the split fails, the narrow arguments serve instead.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(utf8(wide[i]));
  // One block holds the pointer array and its strings, so it is freed only after all are
  // converted.
  LocalFree(wide);
  return args;
}

std::optional<std::string> environmentUtf8(const char* name) {
  const std::wstring wideName(name, name + std::char_traits<char>::length(name));
  std::wstring value(256, L'\0');
  for (;;) {
    // A result of 0 means either an empty value or a failure, and the last error tells them apart
    // only if it was cleared beforehand.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: n is the room needed, its terminating null included.
    if (n >= value.size()) {
      value.resize(n);
      continue;
    }
    value.resize(n);
    return utf8(value.c_str());
  }
}

void consoleUtf8() {
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace monitor
