#include "api/row_history.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace monitor {
namespace {

int64_t millisOf(DateTime t) {
  return t.seconds * 1000 + t.nanos / 1'000'000;
}

}  // namespace

uint32_t StatusSeen::idOf(std::string_view status) {
  // A queue's rows have a handful of statuses: comparing them costs less than a hash.
  constexpr size_t kCompared = 8;
  for (size_t i = 0; i < std::min(kCompared, texts_.size()); ++i) {
    if (texts_[i] == status) return static_cast<uint32_t>(i);
  }
  if (texts_.size() > kCompared) {
    if (auto it = ids_.find(status); it != ids_.end()) return it->second;
  }
  const auto id = static_cast<uint32_t>(texts_.size());
  texts_.emplace_back(status);
  ids_.emplace(texts_.back(), id);
  return id;
}

StatusSeen RowHistory::startRead(std::string_view collection) const {
  size_t expected = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = colls_.find(collection); it != colls_.end()) expected = it->second.rows.size();
  }
  // A little more than the last read had, for rows added since.
  return StatusSeen(limits_.rowsPerCollection, expected + expected / 16 + 16);
}

void RowHistory::record(const std::string& collection, uint64_t seq, DateTime startedAt,
                        StatusSeen&& seen) {
  // The work on the read's own list needs no lock: srNo order (as the database gave it, unless
  // its sort let equal keys through unordered), and no serial number that rows share.
  auto& rows = seen.rows_;
  const auto bySrNo = [](const StatusSeen::Row& a, const StatusSeen::Row& b) {
    return a.srNo < b.srNo;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), bySrNo)) {
    std::stable_sort(rows.begin(), rows.end(), bySrNo);
  }
  size_t kept = 0;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i + 1;
    while (j < rows.size() && rows[j].srNo == rows[i].srNo) ++j;
    if (j == i + 1) rows[kept++] = rows[i];
    i = j;
  }
  rows.resize(kept);
  const int64_t atMs = millisOf(startedAt);

  std::lock_guard lock(mutex_);
  auto it = colls_.find(collection);
  if (it == colls_.end()) it = colls_.emplace(collection, Collection{}).first;
  Collection& c = it->second;
  if (seq <= c.seq) return;
  // The read's texts by the collection's numbers.
  std::vector<uint32_t> renumber(seen.texts_.size());
  for (size_t i = 0; i < seen.texts_.size(); ++i) {
    auto [found, added] = c.ids.try_emplace(seen.texts_[i], static_cast<uint32_t>(c.texts.size()));
    if (added) c.texts.push_back(seen.texts_[i]);
    renumber[i] = found->second;
  }
  const auto note = [&](Tracked& t, uint32_t status) {
    if (t.status != status && limits_.perRow > 0) {
      if (!t.changes) t.changes = std::make_unique<std::vector<Change>>();
      if (t.changes->size() >= limits_.perRow) t.changes->erase(t.changes->begin());
      t.changes->push_back({atMs, c.lastReadMs, t.status, status});
    }
    t.status = status;
  };
  // Mostly a read has the rows of the read before: they are updated where they lie.
  const bool sameRows =
      rows.size() == c.rows.size() &&
      std::equal(rows.begin(), rows.end(), c.rows.begin(),
                 [](const StatusSeen::Row& r, const Tracked& t) { return r.srNo == t.srNo; });
  if (sameRows) {
    for (size_t i = 0; i < rows.size(); ++i) note(c.rows[i], renumber[rows[i].status]);
  } else {
    std::vector<Tracked> next;
    next.reserve(rows.size());
    auto old = c.rows.begin();
    for (const StatusSeen::Row& row : rows) {
      const uint32_t status = renumber[row.status];
      while (old != c.rows.end() && old->srNo < row.srNo) ++old;  // rows gone: dropped
      if (old == c.rows.end() || old->srNo != row.srNo) {
        next.push_back({row.srNo, atMs, status, nullptr});
        continue;
      }
      note(*old, status);
      next.push_back(std::move(*old));
    }
    c.rows = std::move(next);
  }
  c.seq = seq;
  c.lastReadMs = atMs;
  if (c.texts.size() > c.countAt) dropUnnamedTexts(c);
}

void RowHistory::dropUnnamedTexts(Collection& c) {
  constexpr uint32_t kUnnamed = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> renumber(c.texts.size(), kUnnamed);
  const auto name = [&](uint32_t id) { renumber[id] = 0; };
  for (const Tracked& t : c.rows) {
    name(t.status);
    if (!t.changes) continue;
    for (const Change& ch : *t.changes) {
      name(ch.from);
      name(ch.to);
    }
  }
  std::vector<std::string> texts;
  c.ids.clear();
  for (size_t i = 0; i < c.texts.size(); ++i) {
    if (renumber[i] == kUnnamed) continue;
    renumber[i] = static_cast<uint32_t>(texts.size());
    c.ids.emplace(c.texts[i], renumber[i]);
    texts.push_back(std::move(c.texts[i]));
  }
  c.texts = std::move(texts);
  for (Tracked& t : c.rows) {
    t.status = renumber[t.status];
    if (!t.changes) continue;
    for (Change& ch : *t.changes) {
      ch.from = renumber[ch.from];
      ch.to = renumber[ch.to];
    }
  }
  c.countAt = std::max<size_t>(64, 2 * c.texts.size());
}

std::optional<RowStatusHistory> RowHistory::of(std::string_view collection, int64_t srNo) const {
  std::lock_guard lock(mutex_);
  auto it = colls_.find(collection);
  if (it == colls_.end()) return std::nullopt;
  const Collection& c = it->second;
  const auto& rows = c.rows;
  auto row = std::lower_bound(rows.begin(), rows.end(), srNo,
                              [](const Tracked& t, int64_t n) { return t.srNo < n; });
  if (row == rows.end() || row->srNo != srNo) return std::nullopt;
  RowStatusHistory out;
  out.since = DateTime::fromUnixMillis(row->sinceMs);
  if (row->changes) {
    for (const Change& ch : *row->changes) {
      out.changes.push_back({c.texts[ch.from], c.texts[ch.to], DateTime::fromUnixMillis(ch.atMs),
                             DateTime::fromUnixMillis(ch.afterMs)});
    }
  }
  return out;
}

}  // namespace monitor
