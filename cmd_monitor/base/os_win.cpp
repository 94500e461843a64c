#include "base/os.hpp"

#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <psapi.h>  // after windows.h, whose types it uses
#include <tlhelp32.h>

#include <cstdio>
#include <iostream>
#include <thread>

namespace monitor::os {

std::tm utcTime(std::time_t t) {
  std::tm g{};
  gmtime_s(&g, &t);
  return g;
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

int32_t utcOffsetSeconds(std::time_t t) {
  std::tm local = localTime(t);
  return static_cast<int32_t>(_mkgmtime(&local) - t);
}

bool stdinIsTerminal() {
  return _isatty(_fileno(stdin)) != 0;
}

std::optional<std::string> readLineUnechoed(bool terminal) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool restore = terminal && GetConsoleMode(in, &mode);
  if (restore) SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::string line;
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (restore) {
    SetConsoleMode(in, mode);
    // The console echoes no line end with the echo off.
    std::fputs("\n", stderr);
  }
  if (!ok) return std::nullopt;
  return line;
}

bool peerReset(SocketHandle socket) {
  const auto s = static_cast<SOCKET>(socket);
  WSAPOLLFD p{s, POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  // WSAPoll reports an orderly end of stream as POLLHUP too: only recv tells a reset apart.
  char c;
  int r = ::recv(s, &c, 1, MSG_PEEK);
  return r < 0 && WSAGetLastError() != WSAEWOULDBLOCK;
}

void closeOnExec(SocketHandle) {}

void reuseAddress(SocketHandle) {}

std::optional<uint16_t> tcpServicePort(const char* name) {
  const servent* service = ::getservbyname(name, "tcp");
  if (service == nullptr) return std::nullopt;
  return ntohs(static_cast<u_short>(service->s_port));
}

std::string systemErrorText(std::string message) {
  return message;
}

void untranslatedStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void tuneAllocator() {}

void blockHangup() {}

bool awaitHangup(std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
  return false;
}

std::optional<ProcessFigures> processFigures() {
  ProcessFigures f;
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(self, &created, &exited, &kernel, &user)) return std::nullopt;
  auto ticks = [](FILETIME t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  f.cpuSeconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
  PROCESS_MEMORY_COUNTERS memory{};
  if (!K32GetProcessMemoryInfo(self, &memory, sizeof memory)) return std::nullopt;
  f.residentBytes = static_cast<double>(memory.WorkingSetSize);
  DWORD handles = 0;
  if (!GetProcessHandleCount(self, &handles)) return std::nullopt;
  // A running process always holds handles (this one its listening socket, for one): an answer
  // of 0, which Wine gives, says the count is not known, and the figure is left out.
  if (handles > 0) f.openFds = handles;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD pid = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid) ++f.threads;
  }
  CloseHandle(snapshot);
  return f;
}

}  // namespace monitor::os
