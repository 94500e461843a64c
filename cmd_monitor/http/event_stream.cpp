/*
 * One mutex guards queue, byte count and waker, so the count matches the queued events whenever
 * the lock is free.
 */
#include "http/event_stream.hpp"

#include <utility>

namespace monitor {

bool EventStream::push(std::shared_ptr<const std::string> event) {
  std::function<void()> wake;
  bool taken = true;
  {
    std::lock_guard lock(mutex_);
    // With a bound of 10 and 8 bytes queued, 2 more fit; 3 more empty the queue without a wake.
    if (!queue_.empty() && bytes_ + event->size() > max_) {
      queue_.clear();
      bytes_ = 0;
      taken = false;
    } else {
      // Counted before the move, which leaves `event` null.
      bytes_ += event->size();
      queue_.push_back(std::move(event));
      wake = wake_;
    }
  }
  // Outside the lock: the waker may take the event at once on another thread.
  if (wake) wake();
  return taken;
}

std::shared_ptr<const std::string> EventStream::take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return nullptr;
  auto event = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= event->size();
  return event;
}

void EventStream::setWaker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // push calls a copy, so replacing this cannot destroy a running waker.
  wake_ = std::move(wake);
}

size_t EventStream::queuedBytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace monitor
