#include "browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace monitor {

void openBrowser(std::string url) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
}

}  // namespace monitor
