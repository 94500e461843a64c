#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/os.hpp"

namespace monitor {
namespace {
std::mutex logMutex;
}

void logLine(std::string_view message) {
  const std::tm local = os::localTime(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  logLine(message);
  // Other threads (connections, the driver's monitors) may still run: skip static destructors.
  std::_Exit(1);
}

}  // namespace monitor
