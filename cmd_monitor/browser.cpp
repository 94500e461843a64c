#include "browser.hpp"

#include <chrono>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace monitor {

void openBrowser(std::string url) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
#ifdef _WIN32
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
#else
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing but the three null-device streams reaches the opener: a browser it starts may live
  // long after this process, and an inherited listener would keep the port taken all that time.
  // The server's own sockets are close-on-exec as well; this also covers any descriptor opened
  // without that flag (a library's, or one caught between its creation and the flag).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The monitor keeps SIGHUP blocked for its reload watcher; the opener gets no such mask.
  short flags = POSIX_SPAWN_SETSIGMASK;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#elif defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);
  char* argv[] = {const_cast<char*>(opener), url.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Reap the opener when it ends so it leaves no zombie; this thread has nothing else to do.
  if (rc == 0) waitpid(pid, nullptr, 0);
#endif
}

}  // namespace monitor
