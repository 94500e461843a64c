#pragma once
// The live feed: one reader of the active collection that serves every open page. While at least
// one page subscribes it reads the rows once per interval (whatever the number of pages), and at
// once after an action changed them; with none, it reads nothing. Each read gives every subscriber
// one event with all that a page shows live, all from that read: the collection's counts, the
// rows changed since the subscriber's last event (or the whole list), the overview of every
// collection (the active one's counts taken from the same read, the others' from one
// aggregation), and the recent actions. Every event comes from a read begun after the previous
// event to that subscriber, but for the first event, and a whole list asked for, which come at
// once from the latest read while other pages watch; a subscriber that comes when none watches
// waits for a read begun after it came.
//
// A subscriber whose page is hidden is sent an event at most every hiddenInterval (the others
// only a heartbeat), one that reads so slowly that its queue fills is sent the whole list next.
// Owns two threads: the reader, and one for an action's read while the reader's read is under way.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/shared_read.hpp"
#include "http/event_stream.hpp"

namespace monitor {

class App;

struct LiveSettings {
  std::chrono::milliseconds interval{3000};         // the page's poll interval
  std::chrono::milliseconds hiddenInterval{30000};  // for a page that is not shown
  size_t maxQueuedBytes = kMaxQueuedEventBytes;     // per subscriber
};

class LiveFeed {
 public:
  LiveFeed(App& app, LiveSettings settings);
  ~LiveFeed();  // stops the reader
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // A new subscriber, named by a random id that its page's other requests (ask) give.
  struct Subscription {
    std::string id;
    std::shared_ptr<EventStream> stream;
  };
  Subscription subscribe();

  // What a subscriber's page asks for: "whole" (the whole list, at once), "hidden" (the page is
  // not shown), "shown" (it is again: an event at once). False for an unknown subscriber or ask.
  bool ask(std::string_view id, std::string_view what);

  // Rows were changed by an action: read now.
  void changed();

  [[nodiscard]] size_t subscribers() const;
  [[nodiscard]] size_t queuedBytes() const;
  [[nodiscard]] uint64_t reads() const;
  [[nodiscard]] std::chrono::milliseconds interval() const { return settings_.interval; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Subscriber {
    std::weak_ptr<EventStream> stream;
    uint64_t lastSeq = 0;  // of the read its last event came from; 0: the whole list next
    std::string lastColl;
    bool hidden = false;
    Clock::time_point lastServed{};
    // Served only from reads begun since then: set for a subscriber that came when no page
    // watched, whose first event must not come from what was read for pages gone before it.
    Clock::time_point notBefore{};
  };
  struct Snapshot;  // the latest read, as events are made of it

  void run();
  void runActionReads();
  void readOnce(std::unique_lock<std::mutex>& lock);
  // One read and the events' common part, with mutex_ not held.
  std::shared_ptr<Snapshot> readSnapshot();
  // Makes `snap` the latest read (unless a later one is) and sends every subscriber whose time has
  // come its event, the others a heartbeat; with mutex_ held. Null: heartbeats only.
  void publish(std::shared_ptr<Snapshot> snap);
  bool due(const Subscriber& s, Clock::time_point now) const;
  // Sends `sub` its event from the latest read, with mutex_ held.
  void serve(Subscriber& sub, Clock::time_point now);
  void prune();  // with mutex_ held

  App& app_;
  const LiveSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool readNow_ = false;
  bool reading_ = false;     // the interval's read is under way
  bool actionRead_ = false;  // an action asks for a read while it is
  std::condition_variable actionWake_;
  std::map<std::string, Subscriber, std::less<>> subs_;
  std::shared_ptr<Snapshot> latest_;
  uint64_t reads_ = 0;
  std::thread thread_;
  std::thread actionThread_;  // last: started once the rest is
};

}  // namespace monitor
