#include "api/live.hpp"

#include <fmt/format.h>
#include <random>
#include <utility>
#include <vector>

#include "api/app.hpp"
#include "api/stats.hpp"
#include "base/facts.hpp"
#include "base/json.hpp"
#include "base/metrics.hpp"

namespace monitor {

// The latest read, and the events made of it so far (made once, whatever the number of
// subscribers they go to).
struct LiveFeed::Snapshot {
  std::shared_ptr<const RowsRead> read;  // null when the read failed
  std::string coll;
  std::string tail;  // the stats, the overview and the actions: ,"stats":...}
  std::shared_ptr<const std::string> failure;
  std::shared_ptr<const std::string> whole;
  std::map<uint64_t, std::shared_ptr<const std::string>> deltas;  // by the base's read
  std::chrono::steady_clock::time_point begun;                    // when the read began
};

namespace {

constexpr std::string_view kHeartbeat = ":\n\n";

std::string randomId() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

std::string eventHead(const std::string& coll, uint64_t seq) {
  std::string out = "data: {\"coll\":";
  json::appendString(out, coll);
  out += fmt::format(",\"seq\":\"{}\"", seq);
  return out;
}

// Without the final newline the JSON encoders end with: an event's data stays on one line.
std::string_view oneLine(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// The overview as /api/stats-all gives it; the active collection's counts from `read`.
std::string overviewJson(App& app, const RowsRead& read, const RequestContext& ctx) {
  std::string out = "{\"active\":";
  json::appendString(out, read.collection);
  for (const auto& c : kCollections) {
    const std::string name(c.name);
    out += ",\"" + name + "\":";
    if (name == read.collection) {
      const Stats& s = read.stats;
      std::map<std::string, int64_t> counts{{"total", s.Total}};
      for (const auto& st : kStatuses) {
        const int64_t n = st.role == StatusRole::Queued    ? s.Pending
                          : st.role == StatusRole::Claimed ? s.InProgress
                          : st.role == StatusRole::Done    ? s.Done
                          : st.role == StatusRole::Failed  ? s.Failed
                                                           : 0;
        counts.emplace(std::string(st.name), n);
      }
      appendCollCounts(out, counts);
      continue;
    }
    appendCollCounts(out, collCounts(app.pool(), ctx, name));
  }
  out += "}";
  return out;
}

}  // namespace

LiveFeed::LiveFeed(App& app, LiveSettings settings)
    : app_(app),
      settings_(settings),
      thread_([this] { run(); }),
      actionThread_([this] { runActionReads(); }) {}

LiveFeed::~LiveFeed() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  actionWake_.notify_all();
  thread_.join();
  actionThread_.join();
}

LiveFeed::Subscription LiveFeed::subscribe() {
  Subscription s{randomId(), std::make_shared<EventStream>(settings_.maxQueuedBytes)};
  // The first event names the subscriber, for its page's later asks.
  s.stream->push(std::make_shared<const std::string>("event: hello\ndata: " + s.id + "\n\n"));
  {
    std::lock_guard lock(mutex_);
    prune();
    const bool watched = !subs_.empty();
    Subscriber& sub = subs_[s.id];
    sub.stream = s.stream;
    // The latest read serves a newcomer at once while other pages watch, when it is of the active
    // collection; else the reader reads now. What was read for pages that are gone is not kept
    // (the reader may not have seen them go yet), nor is a read under way used.
    if (!watched) {
      latest_.reset();
      sub.notBefore = Clock::now();
      readNow_ = true;
    } else if (latest_ && latest_->coll == app_.activeColl()) {
      serve(sub, Clock::now());
    } else {
      readNow_ = true;
    }
  }
  wake_.notify_all();
  return s;
}

bool LiveFeed::ask(std::string_view id, std::string_view what) {
  std::lock_guard lock(mutex_);
  auto it = subs_.find(id);
  if (it == subs_.end() || it->second.stream.expired()) return false;
  Subscriber& sub = it->second;
  const auto now = Clock::now();
  if (what == "hidden") {
    sub.hidden = true;
  } else if (what == "shown" || what == "whole") {
    if (what == "whole") sub.lastSeq = 0;
    const bool wasHidden = std::exchange(sub.hidden, false);
    if (what == "whole" || wasHidden) serve(sub, now);
  } else {
    return false;
  }
  return true;
}

void LiveFeed::changed() {
  {
    std::lock_guard lock(mutex_);
    if (subs_.empty()) return;
    if (reading_) {
      actionRead_ = true;
    } else {
      readNow_ = true;
    }
  }
  wake_.notify_all();
  actionWake_.notify_all();
}

size_t LiveFeed::subscribers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [id, sub] : subs_) n += sub.stream.expired() ? 0 : 1;
  return n;
}

size_t LiveFeed::queuedBytes() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [id, sub] : subs_) {
    if (auto s = sub.stream.lock()) n += s->queuedBytes();
  }
  return n;
}

uint64_t LiveFeed::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void LiveFeed::prune() {
  std::erase_if(subs_, [](const auto& entry) { return entry.second.stream.expired(); });
}

void LiveFeed::run() {
  std::unique_lock lock(mutex_);
  auto next = Clock::now();
  while (!stop_) {
    prune();
    if (subs_.empty()) {
      // Nothing is read, and nothing of the last read is kept, while no page watches.
      latest_.reset();
      wake_.wait_for(lock, settings_.interval, [&] { return stop_ || !subs_.empty(); });
      next = Clock::now();
      continue;
    }
    if (!readNow_ && Clock::now() < next) {
      wake_.wait_until(lock, next, [&] { return stop_ || readNow_; });
      continue;
    }
    readNow_ = false;
    next = Clock::now() + settings_.interval;
    readOnce(lock);
  }
}

std::shared_ptr<LiveFeed::Snapshot> LiveFeed::readSnapshot() {
  auto snap = std::make_shared<Snapshot>();
  snap->begun = Clock::now();
  snap->coll = app_.activeColl();
  const RequestContext ctx(Clock::now() + kRequestTimeout);
  auto read = app_.reads().read(snap->coll, ctx, /*needRows=*/true);
  std::optional<Error> failed;
  if (!read) {
    failed = read.error();
  } else if ((*read)->encodeError) {
    failed = *(*read)->encodeError;
  }
  if (failed) {
    std::string ev = eventHead(snap->coll, 0) + ",\"error\":";
    json::appendString(ev, failed->message);
    ev += "}\n\n";
    snap->failure = std::make_shared<const std::string>(std::move(ev));
  } else {
    snap->read = *read;
    app_.deltas().keep(snap->coll, snap->read->seq, snap->read->rowHashes);
    Stats s = snap->read->stats;
    s.Updated = snap->read->startedAt;
    s.UpdatedOffset = localOffsetSeconds(s.Updated.seconds);
    // The counts as /api/stats gives them, and the rows that could not be decoded (shown marked).
    std::string stats(oneLine(encodeStats(s)));
    stats.pop_back();
    stats += ",\"unreadable\":" + std::to_string(snap->read->unreadableRows) + "}";
    snap->tail = ",\"stats\":" + stats + ",\"overview\":" + overviewJson(app_, *snap->read, ctx) +
                 ",\"actions\":" + std::string(oneLine(app_.actions().recentJson())) + "}\n\n";
  }
  countLiveRead();
  return snap;
}

bool LiveFeed::due(const Subscriber& s, Clock::time_point now) const {
  // Visible pages, and hidden ones whose time has come.
  return !s.hidden || now - s.lastServed >= settings_.hiddenInterval;
}

void LiveFeed::publish(std::shared_ptr<Snapshot> snap) {
  if (snap) ++reads_;
  // A read begun before the one published last (an interval's read that an action's overtook)
  // is older than what the subscribers have: it is dropped.
  if (snap && snap->read && latest_ && latest_->read && snap->coll == latest_->coll &&
      snap->read->seq < latest_->read->seq) {
    return;
  }
  if (snap) latest_ = std::move(snap);
  const auto now = Clock::now();
  const auto heartbeat = std::make_shared<const std::string>(kHeartbeat);
  for (auto& [id, sub] : subs_) {
    if (latest_ && due(sub, now)) {
      serve(sub, now);
    } else if (auto stream = sub.stream.lock()) {
      // Every interval something goes out, so that neither side takes the stream for dead.
      stream->push(heartbeat);
    }
  }
}

void LiveFeed::readOnce(std::unique_lock<std::mutex>& lock) {
  bool anyDue = false;
  for (const auto& [id, sub] : subs_) anyDue = anyDue || due(sub, Clock::now());
  if (!anyDue) return publish(nullptr);
  reading_ = true;
  lock.unlock();
  auto snap = readSnapshot();
  lock.lock();
  reading_ = false;
  publish(std::move(snap));
}

// An action's read, when it comes while the interval's read is under way: at once, on a thread
// of its own, rather than after that read, whose data are older than the action.
void LiveFeed::runActionReads() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    actionWake_.wait(lock, [&] { return stop_ || actionRead_; });
    if (stop_) break;
    actionRead_ = false;
    lock.unlock();
    auto snap = readSnapshot();
    lock.lock();
    publish(std::move(snap));
  }
}

void LiveFeed::serve(Subscriber& sub, Clock::time_point now) {
  auto stream = sub.stream.lock();
  if (!stream || !latest_ || latest_->begun < sub.notBefore) return;
  Snapshot& snap = *latest_;
  sub.lastServed = now;
  if (snap.failure) {
    stream->push(snap.failure);
    return;
  }
  const RowsRead& read = *snap.read;
  const size_t n = read.rows.size();
  auto wholeEvent = [&] {
    if (!snap.whole) {
      std::string ev = eventHead(snap.coll, read.seq);
      ev += ",\"count\":" + std::to_string(n) + ",\"rows\":";
      for (const auto& piece : read.pieces) ev += piece;
      while (!ev.empty() && ev.back() == '\n') ev.pop_back();
      if (read.pieces.empty()) ev += "null";
      ev += snap.tail;
      snap.whole = std::make_shared<const std::string>(std::move(ev));
    }
    return snap.whole;
  };
  // The rows changed since the subscriber's last event, by place, when that read is still kept
  // and no more than half of the rows changed; else the whole list.
  auto deltaEvent = [&]() -> std::shared_ptr<const std::string> {
    if (sub.lastSeq == 0 || sub.lastColl != snap.coll) return nullptr;
    if (auto it = snap.deltas.find(sub.lastSeq); it != snap.deltas.end()) return it->second;
    auto base = app_.deltas().base(snap.coll, sub.lastSeq);
    if (!base || base->size() != n) return nullptr;
    std::vector<size_t> changed;
    const auto& hashes = *read.rowHashes;
    for (size_t i = 0; i < n; ++i) {
      if ((*base)[i] == hashes[i]) continue;
      changed.push_back(i);
      if (changed.size() * 2 > n) return nullptr;
    }
    std::string ev = eventHead(snap.coll, read.seq);
    ev += fmt::format(",\"base\":\"{}\",\"count\":{},\"changes\":[", sub.lastSeq, n);
    for (size_t k = 0; k < changed.size(); ++k) {
      if (k) ev.push_back(',');
      ev += "[" + std::to_string(changed[k]) + ",";
      ev += read.rowJson(changed[k]);
      ev.push_back(']');
    }
    ev += "]" + snap.tail;
    auto made = std::make_shared<const std::string>(std::move(ev));
    snap.deltas.emplace(sub.lastSeq, made);
    return made;
  };
  auto event = deltaEvent();
  if (!event) event = wholeEvent();
  // A subscriber that has not taken what it was sent gets the whole list instead, into the queue
  // the refusal emptied.
  if (!stream->push(event)) stream->push(wholeEvent());
  sub.lastSeq = read.seq;
  sub.lastColl = snap.coll;
}

}  // namespace monitor
