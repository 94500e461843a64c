#include "browser.hpp"

#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

namespace monitor {

void openBrowser(std::string url) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // cmd is looked up on the search path (PATH) alone: not in the current directory, nor beside
  // this program, where CreateProcess would look first.
  std::string searchPath(32767, '\0');
  DWORD n =
      GetEnvironmentVariableA("PATH", searchPath.data(), static_cast<DWORD>(searchPath.size()));
  if (n == 0 || n >= searchPath.size()) return;
  searchPath.resize(n);
  char cmd[MAX_PATH];
  n = SearchPathA(searchPath.c_str(), "cmd.exe", nullptr, MAX_PATH, cmd, nullptr);
  if (n == 0 || n >= MAX_PATH) return;
  // cmd's "start" takes its first quoted argument as a window title, so the URL goes unquoted;
  // it is built by this program from the listen address, never from a request.
  std::string commandLine = "cmd /c start " + url;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return;
  // Sockets are inheritable by default: the opener (and the browser it may start) inherits the
  // null device alone, so that it never holds the listener or a connection open.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul,
                                  nullptr, nullptr)) {
      STARTUPINFOEXA si{};
      si.StartupInfo.cb = sizeof si;
      si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul;
      si.lpAttributeList = list;
      PROCESS_INFORMATION pi{};
      if (CreateProcessA(cmd, commandLine.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                         &si.StartupInfo, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
      }
    }
    DeleteProcThreadAttributeList(list);
  }
  CloseHandle(nul);
}

}  // namespace monitor
