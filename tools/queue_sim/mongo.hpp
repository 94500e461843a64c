#pragma once
// The thin layer over the MongoDB C driver that queue-sim needs: driver start-up, RAII owners for
// the driver's handles, a client pool created from a connection string, and a ping. Handles are
// owned by `std::unique_ptr`s with stateless deleters; a `ClientLease` holds one pooled client and
// gives it back on scope exit. Failures come back as values carrying the driver's error text.

#include <mongoc/mongoc.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace queue_sim {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

inline constexpr const char* kDatabase = "vorn";

// Keeps the driver quiet below error level and initialises it. Safe to call more than once and
// from several threads; the driver is never cleaned up (pools may outlive any caller).
void initDriver();

struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;

struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A document the driver fills as an out-parameter ("reply"): always initialised, always
// destroyed, whether the call succeeded or not.
class Reply {
 public:
  Reply() { bson_init(&doc_); }
  ~Reply() { bson_destroy(&doc_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

// Parses `uri` and creates a pool of at most `maxClients` clients (error API version 2). Where the
// string leaves serverSelectionTimeoutMS unset it is set to 10 s, so an unreachable server is
// reported promptly. Fails on a malformed string.
[[nodiscard]] Result<PoolPtr> connectPool(const std::string& uri, uint32_t maxClients);

// One client of a pool, taken for the lease's lifetime (blocking while the pool is exhausted).
class ClientLease {
 public:
  explicit ClientLease(mongoc_client_pool_t* pool)
      : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~ClientLease() { mongoc_client_pool_push(pool_, client_); }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// Collection `name` of database "vorn". Not thread-safe beyond its client.
CollectionPtr collection(mongoc_client_t* client, std::string_view name);

// Runs the ping command; fails with the driver's text when no server answers in time.
[[nodiscard]] Result<void> ping(mongoc_client_t* client);

// Milliseconds since the epoch, for BSON date-times.
int64_t nowMillis();

}  // namespace queue_sim
