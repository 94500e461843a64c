#include "base/thread.hpp"

#include <process.h>
#include <windows.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace monitor {

namespace {

unsigned __stdcall runDetached(void* arg) noexcept {
  std::unique_ptr<std::move_only_function<void()>> fn(
      static_cast<std::move_only_function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

void startDetached(std::move_only_function<void()> fn) {
  auto task = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  const uintptr_t thread = _beginthreadex(nullptr, 0, runDetached, task.get(), 0, nullptr);
  if (thread == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  task.release();  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(thread));
}

}  // namespace monitor
