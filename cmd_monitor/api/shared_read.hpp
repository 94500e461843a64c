#pragma once
// One read of all rows of a collection, shared by every request that is waiting for it. A request
// that needs the rows joins the read that has not started yet, or opens one, which starts a few
// milliseconds later (kGatherWindow), so that /api/stats and /api/rows of one poll, and polls of
// several windows in step, cost one read. A read that has started takes no one else: a request
// that arrives then waits for the next one. So every request is answered from a read begun after
// it arrived, and nothing is kept between reads for what clients see. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/row_history.hpp"
#include "api/stats.hpp"
#include "base/datetime.hpp"
#include "base/error.hpp"
#include "base/request_context.hpp"
#include "http/reply_budget.hpp"

namespace monitor {

struct Pool;  // store/db.hpp

// How long a read waits after the first request that needs it before it starts.
inline constexpr std::chrono::milliseconds kGatherWindow{4};

// What one read of a collection gives every request that shared it: the /api/rows body, its hash,
// the /api/stats counts, and where each row's JSON lies in the body (for row deltas). Immutable.
struct RowsRead {
  std::string collection;
  uint64_t seq = 0;                 // the read's number, rising through the process's life
  DateTime startedAt;               // when the read began (the data are as of then)
  std::vector<std::string> pieces;  // the /api/rows body, "[...]\n" or "null\n", in pieces
  // Why the rows have no JSON form (a date-time outside the years 0..9999), when they have none:
  // /api/rows then fails with it, while the counts stand. `pieces` and `rows` are then empty.
  std::optional<Error> encodeError;
  uint64_t bodyHash = 0;  // of the whole body (BodyHash)
  Stats stats;            // Updated left unset: the request sets it
  struct RowSpan {
    uint32_t piece;   // which piece of the body holds the row's JSON object
    uint32_t offset;  // where in it
    uint32_t length;
  };
  std::vector<RowSpan> rows;  // each row's JSON object, in srNo order
  // A hash of each row's JSON object, shared with the row deltas that keep it.
  std::shared_ptr<std::vector<uint64_t>> rowHashes = std::make_shared<std::vector<uint64_t>>();
  // The rows that did not decode whole, and the first one's decoding error ("error decoding key
  // K: reason"). The read goes on past them: each counts as far as it could be read (under its
  // status when that was read) and its JSON object, in its place, holds what could be read with a
  // mark: ,"unreadable":{"key":K,"error":E,"id":I}. Only the live feed shows such rows; every
  // other reader fails as a read that stopped at the first one did (strictError).
  size_t unreadableRows = 0;
  std::string firstUnreadableError;

  // The first unreadable row's decoding error, for the readers that take no such row; none when
  // every row decoded whole.
  [[nodiscard]] std::optional<Error> strictError() const {
    if (unreadableRows == 0) return std::nullopt;
    return Error{firstUnreadableError};
  }

  [[nodiscard]] std::string_view rowJson(size_t i) const {
    const RowSpan& s = rows[i];
    return std::string_view(pieces[s.piece]).substr(s.offset, s.length);
  }
};

// The error of a request that would open a read while large replies take the reply budget (see
// LargeBuildPermit): an Unavailable error, which the caller answers 503 with Retry-After. Joining
// a read that is open needs no leave, since it builds nothing more.
inline constexpr std::string_view kReadsBusy =
    "503 Service Unavailable: too many replies in flight, retry shortly";
inline constexpr std::chrono::seconds kReadsBusyRetry{5};
Error readsBusy();

class SharedReads {
 public:
  // Reads through `pool` (may be null), building replies within `replies`, and gives each whole
  // read's statuses to `history`; all three outlive this.
  SharedReads(Pool* pool, ReplyBudget& replies, RowHistory& history)
      : pool_(pool), replies_(replies), history_(history) {}

  // The rows of `collection` (database "vorn") from a read that begins after this call, shared
  // with every request for the same collection that joined it. Fails with the read's error, with
  // readsBusy(), or with the request's own reason when its context ends first (the read goes on
  // for the others). The read stops early only when every request that waits for it is gone.
  // A request that does not need the rows' JSON (`needRows` false: the counts only) is not
  // refused: without leave it opens a read that encodes nothing, whose encodeError is
  // readsBusy(). A read that no request needing the rows joined encodes nothing either.
  [[nodiscard]] Result<std::shared_ptr<const RowsRead>> read(const std::string& collection,
                                                             const RequestContext& ctx,
                                                             bool needRows);

 private:
  struct Batch;
  Pool* const pool_;
  ReplyBudget& replies_;
  RowHistory& history_;
  std::mutex openMutex_;
  std::map<std::string, std::shared_ptr<Batch>, std::less<>> openBatches_;
  uint64_t lastSeq_ = 0;  // guarded by openMutex_
};

}  // namespace monitor
