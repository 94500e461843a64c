#pragma once
// The operating system's facilities that differ between POSIX systems and Windows. os_posix.cpp
// and os_win.cpp implement them and the build compiles the one for its target: code elsewhere
// calls these and includes no header that only one platform has. Every function may be called
// from any thread unless it says otherwise, and throws nothing.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace monitor::os {

// The calendar time of `t` in UTC, and in the process's time zone.
std::tm utcTime(std::time_t t);
std::tm localTime(std::time_t t);

// The local time zone's offset from UTC at `t`, in seconds east of UTC.
int32_t utcOffsetSeconds(std::time_t t);

// Whether standard input is a terminal.
bool stdinIsTerminal();

// One line from standard input, as std::getline reads it from std::cin, with the terminal's echo
// off while it is read when `terminal`; the line end typed is still shown. Nothing at end of input.
std::optional<std::string> readLineUnechoed(bool terminal);

// A socket's native handle (a descriptor, or a Windows SOCKET), widened.
using SocketHandle = std::uintptr_t;

// True once the connection was reset (or failed), without blocking. A half-close (the peer's end
// of stream) is not a departure: the peer may still read the reply. Pipelined bytes do not count.
bool peerReset(SocketHandle socket);

// Keeps `socket` out of every program this process starts (the browser opener and what it starts
// in turn), which would otherwise keep the port or a connection open after this process ends.
// Windows sockets are kept out by their starter instead (see browser.hpp).
void closeOnExec(SocketHandle socket);

// Lets a listener bind its port again while connections of an ended process linger (SO_REUSEADDR).
// Not on Windows, where that option would let another process take the port in use.
void reuseAddress(SocketHandle listener);

// The TCP port of service `name` in the system's services database ("http": 80); nothing when it
// has none. Not safe to call from two threads at once.
std::optional<uint16_t> tcpServicePort(const char* name);

// A system error's message as Go's standard library writes it: lower case on POSIX systems
// ("address already in use"), the system's own text on Windows.
std::string systemErrorText(std::string message);

// Standard output and error write the bytes given: Windows' text mode would make each "\n" "\r\n".
void untranslatedStandardStreams();

// Tunes the C library's allocator for replies that are megabytes and live for one request.
void tuneAllocator();

// SIGHUP, which asks for a reload, is blocked in the calling thread and every thread it starts
// later, so that it never ends the process. Nothing on Windows, which has no such signal.
void blockHangup();

// Waits up to `timeout` for a SIGHUP blocked by blockHangup(); true when one came. On Windows it
// waits the whole `timeout` (by the steady clock) and is false.
bool awaitHangup(std::chrono::seconds timeout);

// This process's resource use now, as /metrics reports it.
struct ProcessFigures {
  double cpuSeconds = 0;
  double residentBytes = 0;
  std::optional<double> openFds;  // none where the system cannot count them
  double threads = 0;
};

// Nothing when the system does not tell.
std::optional<ProcessFigures> processFigures();

}  // namespace monitor::os
