#include "api/row_deltas.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace monitor {

DeltaStore::DeltaStore(std::chrono::milliseconds idle)
    : idle_(idle), thread_([this] { io_.run(); }) {}

DeltaStore::~DeltaStore() {
  work_.reset();
  io_.stop();
  thread_.join();
}

void DeltaStore::armReaper() {
  if (reaperArmed_) return;
  reaperArmed_ = true;
  // A quarter of the idle time past it, at most 5 s: a collection's bases go soon after their time.
  const auto every = std::min<std::chrono::milliseconds>(idle_ / 4 + std::chrono::milliseconds(10),
                                                         std::chrono::seconds(5));
  boost::asio::post(io_, [this, every] {
    reaper_.expires_after(every);
    reaper_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) reap();
    });
  });
}

// Drops the bases of collections no client has asked for a while; looks again while any are kept.
void DeltaStore::reap() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  std::erase_if(byCollection_, [&](const auto& kv) { return now - kv.second.lastAsked > idle_; });
  reaperArmed_ = false;
  if (!byCollection_.empty()) armReaper();
}

void DeltaStore::keep(const std::string& collection, uint64_t seq,
                      std::shared_ptr<const std::vector<uint64_t>> rowHashes) {
  std::lock_guard lock(mutex_);
  Bases& b = byCollection_[collection];
  b.lastAsked = Clock::now();
  armReaper();
  if (std::ranges::any_of(b.reads, [&](const auto& r) { return r.first == seq; })) return;
  b.reads.emplace_back(seq, std::move(rowHashes));
  while (b.reads.size() > kDeltaBasesPerCollection) b.reads.pop_front();
}

std::shared_ptr<const std::vector<uint64_t>> DeltaStore::base(const std::string& collection,
                                                              uint64_t seq) {
  std::lock_guard lock(mutex_);
  auto it = byCollection_.find(collection);
  if (it == byCollection_.end()) return nullptr;
  it->second.lastAsked = Clock::now();
  for (const auto& [s, hashes] : it->second.reads) {
    if (s == seq) return hashes;
  }
  return nullptr;
}

uint64_t DeltaStore::bytes() const {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (const auto& [coll, b] : byCollection_) {
    for (const auto& [s, hashes] : b.reads) n += hashes->size() * sizeof(uint64_t);
  }
  return n;
}

}  // namespace monitor
