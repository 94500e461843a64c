#pragma once
// A fixed number of threads that run queued jobs in order, with a bounded queue: a job offered
// while `maxQueued` jobs wait is refused, never queued without end. The threads are started with
// startDetached (running at once, also under Wine) and live as long as the process; the pool must
// therefore outlive every job, which a pool made once per process does. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace monitor {

class WorkerPool {
 public:
  // Starts `threads` threads. Throws std::system_error when a thread cannot be had.
  WorkerPool(size_t threads, size_t maxQueued);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` for a thread; false (and `job` dropped unrun) when the queue is full. `job` must
  // not throw.
  [[nodiscard]] bool tryPost(std::move_only_function<void()> job);

 private:
  void run();

  const size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
};

}  // namespace monitor
