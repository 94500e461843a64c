#include "base/os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace monitor::os {

std::tm utcTime(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  return g;
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

int32_t utcOffsetSeconds(std::time_t t) {
  return static_cast<int32_t>(localTime(t).tm_gmtoff);
}

bool stdinIsTerminal() {
  return ::isatty(STDIN_FILENO) != 0;
}

std::optional<std::string> readLineUnechoed(bool terminal) {
  termios old{};
  const bool restore = terminal && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  if (!ok) return std::nullopt;
  return line;
}

bool peerReset(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  // POLLHUP comes only once both directions are shut, which a peer's half-close alone never does.
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void closeOnExec(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void reuseAddress(SocketHandle listener) {
  const int on = 1;
  ::setsockopt(static_cast<int>(listener), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::optional<uint16_t> tcpServicePort(const char* name) {
  const servent* service = ::getservbyname(name, "tcp");
  if (service == nullptr) return std::nullopt;
  return ntohs(static_cast<uint16_t>(service->s_port));
}

std::string systemErrorText(std::string message) {
  if (!message.empty() && message.front() >= 'A' && message.front() <= 'Z')
    message.front() = static_cast<char>(message.front() - 'A' + 'a');
  return message;
}

void untranslatedStandardStreams() {}

void tuneAllocator() {
#ifdef __GLIBC__
  // Reply bodies are megabytes that live for one request. With a fixed threshold, blocks of
  // 128 KiB and more are mapped from the system and given back when freed; left to itself, glibc
  // raises the threshold once the first such block is freed, and a handler thread's heap may
  // then keep much of its largest reply, even while that reply is being compressed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

namespace {

sigset_t hangupSet() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  return hup;
}

}  // namespace

void blockHangup() {
  const sigset_t hup = hangupSet();
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

bool awaitHangup(std::chrono::seconds timeout) {
  const sigset_t hup = hangupSet();
  const timespec wait{static_cast<time_t>(timeout.count()), 0};
  return sigtimedwait(&hup, nullptr, &wait) == SIGHUP;
}

std::optional<ProcessFigures> processFigures() {
  ProcessFigures f;
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks: the fields proper start after its end.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> v{std::istream_iterator<std::string>(fields),
                             std::istream_iterator<std::string>()};
  // Counting from the state (field 3 of proc(5)): utime 14, stime 15, num_threads 20, rss 24.
  if (v.size() < 22) return std::nullopt;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  try {
    f.cpuSeconds = (std::stod(v[11]) + std::stod(v[12])) / tick;
    f.threads = std::stod(v[17]);
    f.residentBytes = std::stod(v[21]) * page;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  f.openFds = n - 1;  // less the one that lists them
  return f;
}

}  // namespace monitor::os
