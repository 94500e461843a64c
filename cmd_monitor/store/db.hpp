#pragma once
// Database access: the only layer that speaks to the MongoDB C driver. A `Pool` is the shared,
// thread-safe client; each call leases a client from it for its own duration. Every call takes a
// request context: commands carry the time left as maxTimeMS, cursor loops stop as soon as the
// context is done, and every read and write on the client's connections to servers waits no
// longer than the context's deadline (a server that takes a command and never answers holds the
// call until then, not for the pool's socketTimeoutMS). Failures are returned as values with the
// driver's error text, never with the connection string's password in it.

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/request_context.hpp"

namespace monitor {

// The database that holds the queue's collections.
inline constexpr const char* kDatabase = "vorn";

// Sets the driver's log handler (quiet) and initialises the driver. Call once, first.
void initDriver();

struct Pool;
struct PoolDeleter {
  void operator()(Pool* p) const;
};
using PoolPtr = std::unique_ptr<Pool, PoolDeleter>;

// Parses the connection string and creates the client pool. For a mongodb+srv:// string this
// performs the SRV and TXT lookups. Waiting for a server is bounded by each call's deadline (and
// by serverSelectionTimeoutMS where the string sets it); socketTimeoutMS, where unset, becomes the
// request timeout, and retryReads, where unset, is off (a retried read would start a second
// time-out), so an outage answers in time.
// Remembers the string's secrets so that `redactSecrets` can remove them from any text.
[[nodiscard]] Result<PoolPtr> connectPool(const std::string& uri);

// How long the driver waits for a server in one turn; calls take as many turns as their
// deadline allows, so a wait may run past the deadline by up to one turn. Short deadlines (the
// 2 s of /healthz, a scrape's) need short turns.
inline constexpr std::chrono::milliseconds kSelectionTurn{250};

// Pings the deployment (admin command, primary read preference), waiting for a primary until the
// deadline; fails with the driver's error text.
[[nodiscard]] Result<void> pingUntil(Pool& pool, std::chrono::steady_clock::time_point deadline);

// Pings the deployment as pingUntil does, under a request's context: waiting for a client of the
// pool, for a primary and for the answer ends with the context. Fails with the driver's error
// text, or "no database connection" when `pool` is null.
[[nodiscard]] Result<void> ping(Pool* pool, const RequestContext& ctx);

// Replaces the password and the whole connection string, wherever they occur in `text`.
std::string redactSecrets(std::string text);

// The operations below fail with "no database connection" when `pool` is null. Each one, and
// `ping`, is counted in monitor_db_operations_total by its result.

// Called with each document of a result; an error stops the read and is returned as is.
using DocumentSink = std::function<Result<void>(const bson_t& doc)>;

// Runs find on database.collection with `filter` and `opts` (plus maxTimeMS from the context)
// and feeds every document to `sink`, in order.
[[nodiscard]] Result<void> findEach(Pool* pool, std::string_view database,
                                    std::string_view collection, const bson_t& filter,
                                    const bson_t& opts, const RequestContext& ctx,
                                    const DocumentSink& sink);

// Runs an aggregation and feeds every result document to `sink`.
[[nodiscard]] Result<void> aggregateEach(Pool* pool, std::string_view database,
                                         std::string_view collection, const bson_t& pipeline,
                                         const RequestContext& ctx, const DocumentSink& sink);

struct UpdateCounts {
  int64_t matched = 0;
  int64_t modified = 0;
};

enum class UpdateScope { One, Many };

// Applies `update` to the documents matching `filter` (one update command of one statement), with
// the collection's write concern (the connection string's). The deadline bounds the wait for a
// client and a server, and the command carries the time left as maxTimeMS and, where the write
// concern waits for replication ("majority" or a number), as its wtimeout (or the string's own
// wtimeoutMS when that is shorter). A server that holds its reply is bounded by the socket
// time-out. The update is not retried, single-document ones included: a retry would start a
// second wait after the first attempt may already have been applied. A failed statement
// (writeErrors) or a write concern error fails the call; what the server applied stays applied.
[[nodiscard]] Result<UpdateCounts> updateDocuments(Pool* pool, std::string_view database,
                                                   std::string_view collection,
                                                   const bson_t& filter, const bson_t& update,
                                                   UpdateScope scope, const RequestContext& ctx);

// RAII for bson_t values built on the stack or the heap.
struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;

}  // namespace monitor
