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
  if (auto it = ids_.find(status); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(texts_.size());
  texts_.push_back(std::make_shared<const std::string>(status));
  ids_.emplace(*texts_.back(), id);
  return id;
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
  // The old texts by the new list's numbers: a text no row of this read has matches nothing.
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> renumber(c.texts.size(), kNone);
  for (size_t i = 0; i < c.texts.size(); ++i) {
    if (auto found = seen.ids_.find(*c.texts[i]); found != seen.ids_.end()) {
      renumber[i] = found->second;
    }
  }
  std::vector<Tracked> next;
  next.reserve(rows.size());
  auto old = c.rows.begin();
  for (const StatusSeen::Row& row : rows) {
    while (old != c.rows.end() && old->srNo < row.srNo) ++old;  // rows gone: dropped
    if (old == c.rows.end() || old->srNo != row.srNo) {
      next.push_back({row.srNo, atMs, row.status, nullptr});
      continue;
    }
    Tracked t = std::move(*old);
    if (renumber[t.status] != row.status && limits_.perRow > 0) {
      if (!t.changes) t.changes = std::make_unique<std::vector<Change>>();
      if (t.changes->size() >= limits_.perRow) t.changes->erase(t.changes->begin());
      t.changes->push_back({c.texts[t.status], seen.texts_[row.status], atMs, c.lastReadMs});
    }
    t.status = row.status;
    next.push_back(std::move(t));
  }
  c.rows = std::move(next);
  c.texts = std::move(seen.texts_);
  c.seq = seq;
  c.lastReadMs = atMs;
}

std::optional<RowStatusHistory> RowHistory::of(std::string_view collection, int64_t srNo) const {
  std::lock_guard lock(mutex_);
  auto it = colls_.find(collection);
  if (it == colls_.end()) return std::nullopt;
  const auto& rows = it->second.rows;
  auto row = std::lower_bound(rows.begin(), rows.end(), srNo,
                              [](const Tracked& t, int64_t n) { return t.srNo < n; });
  if (row == rows.end() || row->srNo != srNo) return std::nullopt;
  RowStatusHistory out;
  out.since = DateTime::fromUnixMillis(row->sinceMs);
  if (row->changes) {
    for (const Change& ch : *row->changes) {
      out.changes.push_back({*ch.from, *ch.to, DateTime::fromUnixMillis(ch.atMs),
                             DateTime::fromUnixMillis(ch.afterMs)});
    }
  }
  return out;
}

}  // namespace monitor
