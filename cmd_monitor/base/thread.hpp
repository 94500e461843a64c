#pragma once

#include <functional>

namespace monitor {

// Runs `fn` on a thread of its own, detached, like std::thread(fn).detach(). Throws
// std::system_error when no thread can be had; `fn` must not throw.
//
// On Windows the thread is created running, with the C runtime's _beginthreadex. MinGW-w64's
// std::thread (winpthreads) creates each thread suspended and resumes it at once; under Wine (8
// and 10 alike) a connection's thread so made now and then never ran, though its creation had
// succeeded, and its client got no reply.
void startDetached(std::move_only_function<void()> fn);

}  // namespace monitor
