/*
 * Lifts the process's soft descriptor limit to its hard limit and reports the soft limit in force,
 * by getrlimit and setrlimit; the Windows branch answers success and nothing.
 */
#include "base/open_files.hpp"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>
#endif

namespace monitor {

#ifdef _WIN32
Result<void> raiseOpenFileLimit() {
  return {};
}
std::optional<size_t> openFileLimit() {
  return std::nullopt;
}
#else
Result<void> raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail(std::string("getrlimit: ") + std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  // Only the soft value changes, which needs no privilege: soft 1,024 under hard 4,096 becomes
  // 4,096.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail(std::string("setrlimit: ") + std::strerror(errno));
  return {};
}

std::optional<size_t> openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(limit.rlim_cur);
}
#endif

}  // namespace monitor
