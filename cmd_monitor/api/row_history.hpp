#pragma once
// The status changes of each row as the monitor's reads saw them: every full read of a collection
// (api/shared_read.cpp) lists each row's serial number and status as it goes (StatusSeen, one per
// read, cheap per row), and once the read has ended the history compares that list with the one
// of the collection's read before: a row whose status differs gets a change (from, to, the read's
// start time, and the start of the read before, which still saw the old status). The first read
// of a collection, and the first read that sees a row, only set the baseline.
//
// Bounds: the last `perRow` changes of a row, and the first `rowsPerCollection` serial numbers of
// a read (in srNo order) per collection; the rows past that are not followed. A row that a read no
// longer has (or that falls past the cap) is forgotten, and a serial number that several rows of a
// read share is not followed. Collections are kept apart. Nothing is kept across restarts.
// Thread-safe; a StatusSeen belongs to the one read that fills it.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/datetime.hpp"

namespace monitor {

struct RowHistoryLimits {
  size_t perRow = 16;                    // changes kept per row, the newest
  size_t rowsPerCollection = 1'000'000;  // rows followed per collection, by srNo from the lowest
};

// One read's rows, as (serial number, status) in the order read, each status text kept once.
class StatusSeen {
 public:
  // Room for `expectedRows` rows, listing at most `maxRows`.
  StatusSeen(size_t maxRows, size_t expectedRows) : maxRows_(maxRows) {
    rows_.reserve(std::min(maxRows, expectedRows));
  }

  // Called for each row of the read. Past the cap, rows are not listed.
  void add(int64_t srNo, std::string_view status) {
    if (rows_.size() >= maxRows_) return;
    if (last_ >= texts_.size() || texts_[last_] != status) last_ = idOf(status);
    rows_.push_back({srNo, static_cast<uint32_t>(last_)});
  }

 private:
  friend class RowHistory;
  struct Row {
    int64_t srNo;
    uint32_t status;  // an index into texts_
  };
  uint32_t idOf(std::string_view status);

  size_t maxRows_;
  std::vector<Row> rows_;
  std::deque<std::string> texts_;                       // which never moves what it holds
  std::unordered_map<std::string_view, uint32_t> ids_;  // views of texts_'s strings
  size_t last_ = 0;
};

// One status change of a row.
struct StatusChange {
  std::string from;
  std::string to;
  DateTime at;     // the start of the read that saw `to`
  DateTime after;  // the start of the read before, which still saw `from`
};

// What the history holds of one row.
struct RowStatusHistory {
  DateTime since;                     // the start of the first read that saw the row
  std::vector<StatusChange> changes;  // oldest first
};

class RowHistory {
 public:
  explicit RowHistory(RowHistoryLimits limits = {}) : limits_(limits) {}
  RowHistory(const RowHistory&) = delete;
  RowHistory& operator=(const RowHistory&) = delete;

  // A list for one read of `collection` to fill.
  [[nodiscard]] StatusSeen startRead(std::string_view collection) const;

  // Takes in a whole read of `collection`, number `seq` (rising through the process's life),
  // begun at `startedAt`. A read older than the last one taken in for the collection (reads may
  // end out of order) is set aside.
  void record(const std::string& collection, uint64_t seq, DateTime startedAt, StatusSeen&& seen);

  // Row `srNo` of `collection`, or nothing when no read taken in has it.
  [[nodiscard]] std::optional<RowStatusHistory> of(std::string_view collection, int64_t srNo) const;

 private:
  struct Change {
    int64_t atMs, afterMs;
    uint32_t from, to;  // indexes into the collection's texts
  };
  struct Tracked {
    int64_t srNo;
    int64_t sinceMs;
    uint32_t status;                               // an index into the collection's texts
    std::unique_ptr<std::vector<Change>> changes;  // null until the first change
  };
  struct Collection {
    uint64_t seq = 0;
    int64_t lastReadMs = 0;
    // Every status text the rows and their changes name, each once. Texts no longer named are
    // let go when the table has grown to twice what was named at the last count.
    std::vector<std::string> texts;
    std::unordered_map<std::string, uint32_t> ids;
    size_t countAt = 64;
    std::vector<Tracked> rows;  // by srNo, ascending
  };
  static void dropUnnamedTexts(Collection& c);

  const RowHistoryLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Collection, std::less<>> colls_;
};

}  // namespace monitor
