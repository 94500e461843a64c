// A stand-in for cmd.exe in the Windows browser-opening test: found before the real one on the
// search path, it writes its command line to the file named by CMD_STANDIN_RECORD (through a
// temporary name, so the test never reads half a file), writes a line to its standard output and
// error (which must be the null device, never the monitor's) and fails with status 1.

#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  char record[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("CMD_STANDIN_RECORD", record, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    const std::string path(record, n);
    const std::string tmp = path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
      std::fputs(GetCommandLineA(), f);
      std::fclose(f);
      MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  }
  const char line[] = "cmd stand-in output\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
  return 1;
}
