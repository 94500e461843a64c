#pragma once
// What the monitor keeps to answer /api/rows with only the rows that changed: for each collection,
// the row hashes of its last few reads that a client was given a token for. A token names one
// read (its number); a later request that brings it gets the rows whose hash differs at the same
// place in srNo order. Memory: 8 bytes per row per read kept, at most kDeltaBasesPerCollection
// reads per collection (so 6.4 MB for 100,000 rows), all of a collection released once no client
// has asked it for a delta for the idle time (a timer on a thread of the store's own looks while
// any are kept). Thread-safe.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monitor {

inline constexpr size_t kDeltaBasesPerCollection = 8;
inline constexpr std::chrono::milliseconds kDefaultDeltaIdle = std::chrono::minutes(2);

class DeltaStore {
 public:
  explicit DeltaStore(std::chrono::milliseconds idle = kDefaultDeltaIdle);
  ~DeltaStore();
  DeltaStore(const DeltaStore&) = delete;
  DeltaStore& operator=(const DeltaStore&) = delete;

  // Keeps the row hashes of read `seq` of `collection` as a base for later deltas, dropping the
  // oldest beyond kDeltaBasesPerCollection, and notes that a client asked.
  void keep(const std::string& collection, uint64_t seq,
            std::shared_ptr<const std::vector<uint64_t>> rowHashes);

  // The row hashes of read `seq` of `collection`, or null when they are not kept (an unknown or
  // too old token, another collection's token). Notes that a client asked.
  [[nodiscard]] std::shared_ptr<const std::vector<uint64_t>> base(const std::string& collection,
                                                                  uint64_t seq);

  // Bytes of row hashes kept, over every collection (for /metrics and tests).
  [[nodiscard]] uint64_t bytes() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Bases {
    std::deque<std::pair<uint64_t, std::shared_ptr<const std::vector<uint64_t>>>> reads;
    Clock::time_point lastAsked;
  };
  void armReaper();  // with mutex_ held
  void reap();

  const std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::map<std::string, Bases, std::less<>> byCollection_;
  bool reaperArmed_ = false;  // guarded by mutex_
  boost::asio::io_context io_;
  boost::asio::steady_timer reaper_{io_};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
};

}  // namespace monitor
