/*
 * Runs finds, aggregations and updates through the MongoDB C driver on clients leased from a
 * shared pool. initDriver must come before any other driver call, then connectPool, which records
 * the secret parts of the URI before it makes the pool. A request's call leases a client, gives up
 * if its context is done, and returns driver errors with those secrets masked. The lease gives the
 * client back when the call ends.
 */
#include "db.hpp"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace monitor {

struct Pool {
  mongoc_client_pool_t* pool = nullptr;
  mongoc_uri_t* uri = nullptr;
};

// Either member may be null: when connectPool cannot make the client pool, it drops a Pool that
// holds the URI alone.
void PoolDeleter::operator()(Pool* p) const {
  if (p == nullptr) return;
  if (p->pool != nullptr) mongoc_client_pool_destroy(p->pool);
  if (p->uri != nullptr) mongoc_uri_destroy(p->uri);
  delete p;
}

namespace {

std::mutex secretsMutex;
std::vector<std::string> secrets;  // longest first

void quietLog(mongoc_log_level_t, const char*, const char*, void*) {}

// Collects the forms in which credentials could turn up in a message: the whole URI, the user
// information, and the password as written and decoded. User information "user:p%40ss" adds
// itself, "p%40ss" and "p@ss".
void rememberSecrets(const std::string& uri) {
  std::vector<std::string> found{uri};
  if (auto scheme = uri.find("://"); scheme != std::string::npos) {
    auto start = scheme + 3;
    auto at = uri.find('@', start);
    if (at != std::string::npos) {
      std::string userinfo = uri.substr(start, at - start);
      found.push_back(userinfo);
      if (auto colon = userinfo.find(':'); colon != std::string::npos) {
        std::string raw = userinfo.substr(colon + 1);
        found.push_back(raw);
        char* decoded = mongoc_uri_unescape(raw.c_str());
        if (decoded != nullptr) {
          found.emplace_back(decoded);
          bson_free(decoded);
        }
      }
    }
  }
  // An empty password ("user:") yields an empty entry, which would match at every position and
  // keep redactSecrets inserting stars without end.
  std::erase_if(found, [](const std::string& s) { return s.empty(); });
  // Longer entries are masked first: if the password went first, the whole URI would no longer
  // match and its user name would stay readable.
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::lock_guard lock(secretsMutex);
  secrets = std::move(found);
}

// A client leased from the pool for the scope of one call.
class ClientLease {
 public:
  // With a null ctx this waits as long as it takes. With a context it may end without a client, so
  // callers check get() before they use it.
  ClientLease(Pool& p, const RequestContext* ctx) : pool_(p.pool) {
    client_ = mongoc_client_pool_try_pop(pool_);
    // The pool is full only under heavy load; wait for a free client within the deadline.
    while (client_ == nullptr && (ctx == nullptr || !ctx->done())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      client_ = mongoc_client_pool_try_pop(pool_);
    }
  }
  ~ClientLease() {
    if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_ = nullptr;
};

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// The handle belongs to the leased client, so it must be destroyed before the lease ends. Callers
// declare it after the lease, and destruction in reverse order does the rest.
CollectionPtr collectionOf(const ClientLease& lease, std::string_view database,
                           std::string_view collection) {
  return CollectionPtr(mongoc_client_get_collection(lease.get(), std::string(database).c_str(),
                                                    std::string(collection).c_str()));
}

Error driverError(const bson_error_t& e) { return Error{redactSecrets(e.message)}; }

// Reads a cursor to its end (or the first failure), feeding each document to the sink.
Result<void> drain(mongoc_cursor_t* cursor, const RequestContext& ctx, const DocumentSink& sink) {
  const bson_t* doc = nullptr;
  uint32_t n = 0;
  // The document belongs to the cursor and is valid only until the next step, so a sink that keeps
  // data must copy it.
  while (mongoc_cursor_next(cursor, &doc)) {
    // Probe the context now and then: it costs a clock read and a poll of the client's socket.
    if ((++n & 255u) == 0 && ctx.done()) return fail(ctx.reason());
    if (auto r = sink(*doc); !r) return r;
  }
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on failure; only this check tells a
  // complete read from a broken one.
  if (mongoc_cursor_error(cursor, &error)) return std::unexpected(driverError(error));
  return {};
}

}  // namespace

void initDriver() {
  // Set before mongoc_init so that messages logged during start-up are dropped too.
  mongoc_log_set_handler(quietLog, nullptr);
  mongoc_init();
}

std::string redactSecrets(std::string text) {
  std::lock_guard lock(secretsMutex);
  for (const auto& secret : secrets) {
    // The search resumes after the five stars just written, so a secret made of stars cannot match
    // its own mask again and again.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 5)) {
      text.replace(pos, secret.size(), "*****");
    }
  }
  return text;
}

Result<PoolPtr> connectPool(const std::string& uriText) {
  // Comes before parsing, because the parser's error may quote the URI and passes through
  // redactSecrets.
  rememberSecrets(uriText);
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uriText.c_str(), &error);
  if (uri == nullptr) return std::unexpected(driverError(error));
  // From here the Pool owns the URI, so the failure return below frees it.
  PoolPtr pool(new Pool{nullptr, uri});
  const auto timeoutMs = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count());
  for (const char* option : {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_SOCKETTIMEOUTMS}) {
    // A time-out given in the URI wins; otherwise the request time-out applies, 15,000 ms by
    // default.
    if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, timeoutMs);
  }
  pool->pool = mongoc_client_pool_new_with_error(uri, &error);
  if (pool->pool == nullptr) return std::unexpected(driverError(error));
  // Must be set before the first client is popped from the pool.
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);
  return pool;
}

Result<void> pingUntil(Pool& pool, std::chrono::steady_clock::time_point deadline) {
  // The attempts run on their own thread: the driver waits for a server up to its own selection
  // time-out, which need not end with our deadline. The pool outlives the process's start-up.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    Result<void> result;
    std::string lastError;
  };
  // Shared ownership lets the caller return at the deadline while the detached thread is still
  // inside a command; that thread can then write its result to memory that still exists.
  auto shared = std::make_shared<Shared>();
  std::thread([&pool, shared, deadline] {
    for (;;) {
      ClientLease lease(pool, nullptr);
      bson_t cmd = BSON_INITIALIZER;
      BSON_APPEND_INT32(&cmd, "ping", 1);
      bson_t reply;
      bson_error_t error;
      bool ok = mongoc_client_command_simple(lease.get(), "admin", &cmd, nullptr, &reply, &error);
      bson_destroy(&reply);
      bson_destroy(&cmd);
      std::lock_guard lock(shared->m);
      if (ok) {
        // Only a failure to select a server is tried again, and only before the deadline. Another
        // error, such as a refused login, ends the wait at once.
        shared->finished = true;
      } else if (error.domain == MONGOC_ERROR_SERVER_SELECTION &&
                 std::chrono::steady_clock::now() < deadline) {
        shared->lastError = redactSecrets(error.message);
        // Leaving the loop body unlocks the mutex and returns the client, so each attempt leases
        // afresh.
        continue;
      } else {
        shared->finished = true;
        shared->result = std::unexpected(driverError(error));
      }
      shared->cv.notify_all();
      return;
    }
  }).detach();
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->finished; })) {
    std::string message = "ping: context deadline exceeded";
    // The last selection failure tells why no server answered; the wait holds the lock again here,
    // so reading it is no race.
    if (!shared->lastError.empty()) message += ": " + shared->lastError;
    return fail(message);
  }
  return shared->result;
}

Result<void> findEach(Pool& pool, std::string_view database, std::string_view collection,
                      const bson_t& filter, const bson_t& opts, const RequestContext& ctx,
                      const DocumentSink& sink) {
  ClientLease lease(pool, &ctx);
  // Covers both a wait that ended without a client and a context that ran out just as one came
  // free.
  if (ctx.done() || lease.get() == nullptr) return fail(ctx.reason());
  auto coll = collectionOf(lease, database, collection);
  bson_t withTime;
  // The caller's options are const, so the time limit goes into a copy. It is computed after the
  // lease, so time spent waiting for a client is already taken off.
  bson_copy_to(&opts, &withTime);
  BSON_APPEND_INT64(&withTime, "maxTimeMS", ctx.remainingMs());
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), &filter, &withTime, nullptr));
  bson_destroy(&withTime);
  return drain(cursor.get(), ctx, sink);
}

Result<void> aggregateEach(Pool& pool, std::string_view database, std::string_view collection,
                           const bson_t& pipeline, const RequestContext& ctx,
                           const DocumentSink& sink) {
  ClientLease lease(pool, &ctx);
  if (ctx.done() || lease.get() == nullptr) return fail(ctx.reason());
  auto coll = collectionOf(lease, database, collection);
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "maxTimeMS", ctx.remainingMs());
  CursorPtr cursor(
      mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, &pipeline, &opts, nullptr));
  // The driver copies the options when it makes the cursor, so they can go before the first
  // document is read.
  bson_destroy(&opts);
  return drain(cursor.get(), ctx, sink);
}

Result<UpdateCounts> updateDocuments(Pool& pool, std::string_view database,
                                     std::string_view collection, const bson_t& filter,
                                     const bson_t& update, UpdateScope scope,
                                     const RequestContext& ctx) {
  ClientLease lease(pool, &ctx);
  if (ctx.done() || lease.get() == nullptr) return fail(ctx.reason());
  auto coll = collectionOf(lease, database, collection);
  bson_t reply;
  bson_error_t error;
  bool ok = scope == UpdateScope::One
                ? mongoc_collection_update_one(coll.get(), &filter, &update, nullptr, &reply, &error)
                : mongoc_collection_update_many(coll.get(), &filter, &update, nullptr, &reply, &error);
  // The driver sets the reply on failure as well, so it gets its owner before the result is
  // checked.
  BsonPtr replyOwner(&reply);
  if (!ok) return std::unexpected(driverError(error));
  UpdateCounts counts;
  bson_iter_t it;
  // Matched can exceed modified: if three rows fit the filter and one already has the new values,
  // the counts are 3 and 2.
  if (bson_iter_init_find(&it, &reply, "matchedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
    counts.matched = bson_iter_as_int64(&it);
  }
  if (bson_iter_init_find(&it, &reply, "modifiedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
    counts.modified = bson_iter_as_int64(&it);
  }
  return counts;
}

}  // namespace monitor
