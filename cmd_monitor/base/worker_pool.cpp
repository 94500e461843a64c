/*
 * Workers share one deque under a mutex: tryPost appends and wakes one worker, which takes the
 * front job and runs it after unlocking, so a long job blocks neither posters nor other workers.
 */
#include "base/worker_pool.hpp"

#include <utility>

#include "base/thread.hpp"

namespace monitor {

WorkerPool::WorkerPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued) {
  for (size_t i = 0; i < threads; ++i) startDetached([this] { run(); });
}

bool WorkerPool::tryPost(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Running jobs have left the deque and do not count.
    if (jobs_.size() >= maxQueued_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::run() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace monitor
