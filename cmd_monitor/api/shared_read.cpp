#include "api/shared_read.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/facts.hpp"
#include "base/json.hpp"
#include "base/metrics.hpp"
#include "http/etag.hpp"
#include "http/piece_buffer.hpp"
#include "http/reply_budget.hpp"
#include "store/rows.hpp"

namespace monitor {

Error readsBusy() {
  return unavailable(std::string(kReadsBusy), kReadsBusyRetry);
}

// The requests that one read serves. The first request opens it and, after the gather window,
// runs it; until then it is the collection's open batch, which later requests join.
struct SharedReads::Batch {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Result<std::shared_ptr<const RowsRead>> result = fail("no read");
  size_t waiting = 0;       // requests still waiting for the result, the opener included
  size_t joined = 0;        // requests that joined in all
  bool countsOnly = false;  // set when opened without leave to build: no rows are encoded
  bool needRows = false;    // whether any request that joined needs the rows' JSON
  RequestContext::Clock::time_point deadline{};
};

namespace {

// Reads every row of `collection` once: the /api/rows body, its hashes and spans, and the counts;
// the statuses of a read that ends well go to `history`.
Result<std::shared_ptr<const RowsRead>> readRows(Pool* pool, RowHistory& history,
                                                 const std::string& collection, uint64_t seq,
                                                 bool encode, const RequestContext& ctx) {
  auto read = std::make_shared<RowsRead>();
  read->collection = collection;
  read->seq = seq;
  read->startedAt = now();
  Stats& s = read->stats;
  // Rows are encoded as they are decoded, into pieces that are never copied to grow; the body's
  // hash is taken row by row, while each row's bytes are still in the cache.
  PieceBuffer body;
  BodyHash hash;
  body.append("[");
  hash.update("[");
  std::string mark;  // the mark of an unreadable row's JSON object
  StatusSeen statuses = history.startRead(collection);
  // Each row as it is read: counted, then encoded. A row whose srNo cannot be read has no place
  // in the history, which knows rows by their srNo.
  auto take = [&](const RowView& row, const RowFailure* failure) -> Result<void> {
    if (!failure || !failure->srNoFailed) statuses.add(row.SrNo, row.Status);
    ++s.Total;
    switch (roleOf(row.Status)) {
      case StatusRole::Queued:
        ++s.Pending;
        break;
      case StatusRole::Claimed:
        ++s.InProgress;
        if (auto it = s.Nodes.find(row.ClaimedBy); it != s.Nodes.end()) {
          ++it->second;
        } else {
          s.Nodes.emplace(row.ClaimedBy, 1);
        }
        break;
      case StatusRole::Done:
        ++s.Done;
        break;
      case StatusRole::Failed:
        ++s.Failed;
        break;
      case StatusRole::None:
        break;
    }
    mark.clear();
    if (failure != nullptr) {
      if (read->unreadableRows++ == 0) read->firstUnreadableError = failure->error;
      mark = ",\"unreadable\":{\"key\":";
      json::appendString(mark, failure->key);
      mark += ",\"error\":";
      json::appendString(mark, failure->error);
      mark += ",\"id\":";
      json::appendString(mark, failure->id);
      mark += "}}";
    }
    if (read->encodeError || !encode) return {};
    std::string& piece = body.roomFor(1 + rowJsonBound(row) + mark.size());
    if (!read->rows.empty()) {
      piece.push_back(',');
      hash.update(",");
    }
    const size_t start = piece.size();
    if (auto written = appendRowJson(piece, row); !written) {
      // The counts need no JSON form: they go on, the rows' JSON stops here.
      read->encodeError = written.error();
      return {};
    }
    if (!mark.empty()) {
      piece.pop_back();  // the row's closing brace: the mark closes it
      piece += mark;
    }
    const std::string_view json = std::string_view(piece).substr(start);
    hash.update(json);
    BodyHash rowHash;
    rowHash.update(json);
    read->rowHashes->push_back(rowHash.digest());
    read->rows.push_back({static_cast<uint32_t>(body.pieceCount() - 1),
                          static_cast<uint32_t>(start), static_cast<uint32_t>(json.size())});
    return {};
  };
  auto result = fetchRowsPartly(pool, ctx, collection, take);
  if (!result) {
    // A read that stops after an unreadable row fails as one that stopped at that row did.
    if (auto strict = read->strictError()) return std::unexpected(*strict);
    return std::unexpected(result.error());
  }
  history.record(collection, seq, read->startedAt, std::move(statuses));
  if (!encode) {
    read->encodeError = readsBusy();
    return read;
  }
  if (read->encodeError) {
    read->rows.clear();
    read->rowHashes->clear();
    return read;
  }
  if (read->rows.empty()) {
    constexpr std::string_view kNone = "null\n";
    read->pieces = {std::string(kNone)};
    hash = BodyHash{};
    hash.update(kNone);
  } else {
    body.append("]\n");
    hash.update("]\n");
    read->pieces = body.take();
  }
  read->bodyHash = hash.digest();
  return read;
}

}  // namespace

Result<std::shared_ptr<const RowsRead>> SharedReads::read(const std::string& collection,
                                                          const RequestContext& ctx,
                                                          bool needRows) {
  std::shared_ptr<Batch> batch;
  bool opener = false;
  uint64_t seq = 0;
  // Leave for the build, asked for before the lock: only the request that opens a read uses it.
  std::optional<LargeBuildPermit> permit;
  {
    std::lock_guard open(openMutex_);
    auto& slot = openBatches_[collection];
    if (!slot) {
      permit.emplace(replies_);
      // Without leave, the counts can still be read: nothing large is built for them.
      if (!permit->granted() && needRows) {
        openBatches_.erase(collection);
        return std::unexpected(readsBusy());
      }
      slot = std::make_shared<Batch>();
      slot->countsOnly = !permit->granted();
      opener = true;
      seq = ++lastSeq_;
    } else if (slot->countsOnly && needRows) {
      return std::unexpected(readsBusy());
    }
    batch = slot;
    std::lock_guard lock(batch->m);
    ++batch->waiting;
    ++batch->joined;
    batch->needRows = batch->needRows || needRows;
    batch->deadline = std::max(batch->deadline, ctx.deadline());
  }

  if (opener) {
    std::this_thread::sleep_for(kGatherWindow);
    {
      // From here on the read takes no one else: later requests open the next one.
      std::lock_guard open(openMutex_);
      if (auto it = openBatches_.find(collection);
          it != openBatches_.end() && it->second == batch) {
        openBatches_.erase(it);
      }
    }
    RequestContext::Clock::time_point deadline;
    bool encode;
    {
      std::lock_guard lock(batch->m);
      deadline = batch->deadline;
      // No one can join any more: a read that only counts encodes nothing.
      encode = batch->needRows && !batch->countsOnly;
    }
    // The read ends early only when its opener's client is gone and no one else still waits.
    const RequestContext readCtx(deadline, [&ctx, &batch] {
      if (!ctx.done()) return false;
      std::lock_guard lock(batch->m);
      return batch->waiting <= 1;
    });
    auto result = readRows(pool_, history_, collection, seq, encode, readCtx);
    size_t served;
    {
      std::lock_guard lock(batch->m);
      batch->result = result;
      batch->done = true;
      served = batch->joined;
    }
    batch->cv.notify_all();
    countRowsRead(served);
    return result;
  }

  std::unique_lock lock(batch->m);
  while (!batch->done) {
    // A request whose own client has gone, or whose deadline has passed, stops waiting.
    batch->cv.wait_for(lock, std::chrono::milliseconds(50));
    if (!batch->done && ctx.done()) {
      --batch->waiting;
      return fail(ErrorKind::Deadline, ctx.reason());
    }
  }
  --batch->waiting;
  return batch->result;
}

}  // namespace monitor
