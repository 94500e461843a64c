#pragma once
// The events waiting for one long-lived reply (a stream of Server-Sent Events): the producer
// queues whole events, the connection that serves the reply takes them one at a time and writes
// each as one chunk. What is queued is bounded: an event that would pass the bound is refused and
// the queue is emptied, so that a subscriber that reads slowly is sent something whole next rather
// than an ever longer queue. The connection holds the stream (a handler gives it in
// Response::stream); a producer holds it weakly, so that it goes with its connection. Thread-safe.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace monitor {

// Event bytes one subscriber may have queued before a new event is refused.
inline constexpr size_t kMaxQueuedEventBytes = size_t{4} << 20;

class EventStream {
 public:
  explicit EventStream(size_t maxQueuedBytes = kMaxQueuedEventBytes) : max_(maxQueuedBytes) {}

  // Queues `event` (its whole text, "data: ...\n\n"). An event always goes into an empty queue,
  // whatever its size. One that would take a queue that holds others past the bound is refused:
  // the queue is emptied and false returned, and the producer sends the whole state next.
  bool push(std::shared_ptr<const std::string> event);

  // The next event, or null when none is queued.
  [[nodiscard]] std::shared_ptr<const std::string> take();

  // Called, on the producer's thread, whenever an event is queued; the connection posts itself a
  // look at the queue. Set once, before the stream is given to a producer.
  void setWaker(std::function<void()> wake);

  [[nodiscard]] size_t queuedBytes() const;

 private:
  const size_t max_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t bytes_ = 0;
  std::function<void()> wake_;
};

}  // namespace monitor
