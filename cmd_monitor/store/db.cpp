#include "store/db.hpp"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/metrics.hpp"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

// The driver's own connection opener (TCP, then TLS where the URI asks for it), which it uses
// when no other is set. Exported by the driver's library (and present in its static build) but
// declared only in its private headers; the signature is mongoc_stream_initiator_t's.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace monitor {

struct Pool {
  mongoc_client_pool_t* pool = nullptr;
  mongoc_uri_t* uri = nullptr;
  // How long one call may wait for a server: the connection string's serverSelectionTimeoutMS,
  // or, when it sets none, as long as the caller's deadline allows.
  std::optional<std::chrono::milliseconds> selectionBudget;
  // Signalled whenever a client goes back to the pool, for callers waiting on a full pool.
  std::mutex freedMutex;
  std::condition_variable freed;
};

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
  // A password for the client's TLS key may stand among the options too.
  for (std::string_view option :
       {"tlscertificatekeyfilepassword=", "sslclientcertificatekeypassword="}) {
    std::string lower = uri;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto pos = lower.find(option); pos != std::string::npos;
         pos = lower.find(option, pos + 1)) {
      auto start = pos + option.size();
      std::string raw = uri.substr(start, uri.find('&', start) - start);
      found.push_back(raw);
      if (char* decoded = mongoc_uri_unescape(raw.c_str())) {
        found.emplace_back(decoded);
        bson_free(decoded);
      }
    }
  }
  std::erase_if(found, [](const std::string& s) { return s.empty(); });
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::lock_guard lock(secretsMutex);
  secrets = std::move(found);
}

// The deadline of the database call this thread is making, if any. The driver's own socket
// time-out (socketTimeoutMS) is one number for the whole pool; every read and write on a
// connection to a server waits at most until this deadline instead, so that a server that takes
// a command and never answers holds a request no longer than the request's own deadline (the 2 s
// of /healthz, a scrape's time-out).
thread_local std::optional<std::chrono::steady_clock::time_point> callDeadline;

class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::steady_clock::time_point deadline)
      : previous_(std::exchange(callDeadline, deadline)) {}
  ~CallDeadline() { callDeadline = previous_; }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// A wait the driver asks for (in ms; negative waits without end, 0 does not wait), cut to what is
// left of the call's deadline; at least 1 ms, so that a passed deadline fails at once rather than
// blocking.
int32_t boundedWait(int32_t timeoutMs) {
  if (!callDeadline || timeoutMs == 0) return timeoutMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *callDeadline - std::chrono::steady_clock::now())
                        .count();
  const int32_t bounded = static_cast<int32_t>(std::clamp<int64_t>(left, 1, INT32_MAX));
  return timeoutMs < 0 ? bounded : std::min(timeoutMs, bounded);
}

// A stream to a server that passes every call on to the driver's own stream, with each wait cut
// by boundedWait. The driver knows streams only through this table of functions.
struct DeadlineStream {
  mongoc_stream_t vtable;  // first, so that a mongoc_stream_t* is a DeadlineStream*
  mongoc_stream_t* base;
};

constexpr int kDeadlineStreamType = 0x4d4f4e;  // none of the driver's own stream types

mongoc_stream_t* baseOf(mongoc_stream_t* s) {
  return reinterpret_cast<DeadlineStream*>(s)->base;
}

mongoc_stream_t* wrapWithDeadline(mongoc_stream_t* base) {
  auto* s = new DeadlineStream{};
  s->base = base;
  auto& v = s->vtable;
  v.type = kDeadlineStreamType;
  v.destroy = [](mongoc_stream_t* self) {
    mongoc_stream_destroy(baseOf(self));
    delete reinterpret_cast<DeadlineStream*>(self);
  };
  v.failed = [](mongoc_stream_t* self) {
    mongoc_stream_failed(baseOf(self));
    delete reinterpret_cast<DeadlineStream*>(self);
  };
  v.close = [](mongoc_stream_t* self) { return mongoc_stream_close(baseOf(self)); };
  v.flush = [](mongoc_stream_t* self) { return mongoc_stream_flush(baseOf(self)); };
  v.writev = [](mongoc_stream_t* self, mongoc_iovec_t* iov, size_t n, int32_t timeoutMs) {
    return mongoc_stream_writev(baseOf(self), iov, n, boundedWait(timeoutMs));
  };
  v.readv = [](mongoc_stream_t* self, mongoc_iovec_t* iov, size_t n, size_t minBytes,
               int32_t timeoutMs) {
    return mongoc_stream_readv(baseOf(self), iov, n, minBytes, boundedWait(timeoutMs));
  };
  v.setsockopt = [](mongoc_stream_t* self, int level, int name, void* value,
                    mongoc_socklen_t length) {
    return mongoc_stream_setsockopt(baseOf(self), level, name, value, length);
  };
  v.get_base_stream = [](mongoc_stream_t* self) { return baseOf(self); };
  v.check_closed = [](mongoc_stream_t* self) { return mongoc_stream_check_closed(baseOf(self)); };
  v.timed_out = [](mongoc_stream_t* self) { return mongoc_stream_timed_out(baseOf(self)); };
  v.should_retry = [](mongoc_stream_t* self) { return mongoc_stream_should_retry(baseOf(self)); };
  v.poll = [](mongoc_stream_poll_t* streams, size_t n, int32_t timeoutMs) -> ssize_t {
    std::vector<mongoc_stream_poll_t> bases(streams, streams + n);
    for (auto& p : bases) p.stream = baseOf(p.stream);
    const ssize_t r = mongoc_stream_poll(bases.data(), n, boundedWait(timeoutMs));
    for (size_t i = 0; i < n; ++i) streams[i].revents = bases[i].revents;
    return r;
  };
  return &s->vtable;
}

// Opens a connection to a server as the driver would (TCP, TLS), wrapped in a DeadlineStream.
// `client` is the client the connection is for, which the driver's own opener needs.
mongoc_stream_t* openDeadlineStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                    void* client, bson_error_t* error) {
  mongoc_stream_t* base = mongoc_client_default_stream_initiator(uri, host, client, error);
  return base == nullptr ? nullptr : wrapWithDeadline(base);
}

// A client leased from the pool for the scope of one call.
class ClientLease {
 public:
  ClientLease(Pool& p, const RequestContext* ctx) : pool_(p) {
    client_ = mongoc_client_pool_try_pop(pool_.pool);
    // The pool is full only under heavy load: wait until a client comes back, the deadline
    // passes or the caller's client goes away (looked at every 100 ms).
    while (client_ == nullptr && (ctx == nullptr || !ctx->done())) {
      std::unique_lock lock(pool_.freedMutex);
      pool_.freed.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      client_ = mongoc_client_pool_try_pop(pool_.pool);
    }
    // Every connection the client opens honours the deadline of the call under way.
    if (client_ != nullptr)
      mongoc_client_set_stream_initiator(client_, openDeadlineStream, client_);
  }
  ~ClientLease() {
    if (client_ == nullptr) return;
    mongoc_client_pool_push(pool_.pool, client_);
    std::lock_guard lock(pool_.freedMutex);
    pool_.freed.notify_one();
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  Pool& pool_;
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

// A fatal message and an error reply are one line each, but a server's message may span several
// (FerretDB's refusal of a mechanism does): line breaks become single blanks.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Redacts before joining lines, so that a secret holding a line break is still found whole.
Error driverError(const bson_error_t& e) {
  return Error{oneLine(redactSecrets(e.message))};
}

// Reads a cursor to its end (or the first failure), feeding each document to the sink.
Result<void> drain(mongoc_cursor_t* cursor, const RequestContext& ctx, const DocumentSink& sink) {
  const bson_t* doc = nullptr;
  uint32_t n = 0;
  while (mongoc_cursor_next(cursor, &doc)) {
    // Probe the context now and then: it costs a clock read and a poll of the client's socket.
    if ((++n & 255u) == 0 && ctx.done()) return fail(ctx.reason());
    if (auto r = sink(*doc); !r) return r;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) return std::unexpected(driverError(error));
  return {};
}

// Waits for a server to read from (or the primary, for writes) until it is selected, the deadline
// or the pool's budget passes, or the caller's context is done; then the operation itself finds the
// server at once.
Result<void> selectServer(Pool& pool, mongoc_client_t* client, bool forWrites,
                          std::chrono::steady_clock::time_point deadline,
                          const RequestContext* ctx) {
  auto end = deadline;
  if (pool.selectionBudget)
    end = std::min(end, std::chrono::steady_clock::now() + *pool.selectionBudget);
  for (;;) {
    bson_error_t error;
    mongoc_server_description_t* sd = mongoc_client_select_server(
        client, forWrites, forWrites ? nullptr : mongoc_client_get_read_prefs(client), &error);
    if (sd != nullptr) {
      mongoc_server_description_destroy(sd);
      return {};
    }
    if (error.domain != MONGOC_ERROR_SERVER_SELECTION || std::chrono::steady_clock::now() >= end ||
        (ctx != nullptr && ctx->done())) {
      return std::unexpected(driverError(error));
    }
  }
}

struct WriteConcernDeleter {
  void operator()(mongoc_write_concern_t* w) const { mongoc_write_concern_destroy(w); }
};
using WriteConcernPtr = std::unique_ptr<mongoc_write_concern_t, WriteConcernDeleter>;

// The collection's write concern (the connection string's) for one write with `leftMs` before
// its deadline: waiting for replication ("majority" or a number of members) gives up once the
// deadline passes, or earlier where the string's own wtimeoutMS says so. Nothing when the string
// sets no write concern (the server's default applies).
WriteConcernPtr boundedWriteConcern(const mongoc_write_concern_t* base, int64_t leftMs) {
  if (base == nullptr) return nullptr;
  WriteConcernPtr concern(mongoc_write_concern_copy(base));
  const int32_t w = mongoc_write_concern_get_w(concern.get());
  const bool waits = mongoc_write_concern_get_wmajority(concern.get()) || w >= 1;
  if (waits) {
    const int64_t own = mongoc_write_concern_get_wtimeout_int64(concern.get());
    mongoc_write_concern_set_wtimeout_int64(concern.get(),
                                            own > 0 ? std::min(own, leftMs) : leftMs);
  }
  if (!waits && w != MONGOC_WRITE_CONCERN_W_UNACKNOWLEDGED &&
      !mongoc_write_concern_journal_is_set(concern.get())) {
    return nullptr;  // nothing set: the server's default write concern
  }
  return concern;
}

}  // namespace

void initDriver() {
  mongoc_log_set_handler(quietLog, nullptr);
  mongoc_init();
#ifdef __linux__
  // The driver initialises itself when it is loaded and keeps its counters in a shared-memory
  // segment named after the pid, which only mongoc_cleanup removes; this process never gets there
  // (a fatal error or a kill ends it). A segment left behind makes a later process with the same
  // pid write a driver warning to standard error before main runs. The mapping outlives the name.
  shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
#endif
}

std::string redactSecrets(std::string text) {
  std::lock_guard lock(secretsMutex);
  for (const auto& secret : secrets) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 5)) {
      text.replace(pos, secret.size(), "*****");
    }
  }
  return text;
}

Result<PoolPtr> connectPool(const std::string& uriText) {
  rememberSecrets(uriText);
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uriText.c_str(), &error);
  if (uri == nullptr) return std::unexpected(driverError(error));
  PoolPtr pool(new Pool);
  pool->uri = uri;
  // The driver waits for a server as long as serverSelectionTimeoutMS says, whatever the caller's
  // deadline. So it waits in short turns, and `selectServer` decides how many turns a call gets.
  if (mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    pool->selectionBudget = std::chrono::milliseconds(
        mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 30000));
  }
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 static_cast<int32_t>(kSelectionTurn.count()));
  // A read the driver retries after a socket time-out starts over with a whole new time-out,
  // doubling the wait past the deadline; the dashboard's next poll is the retry that matters.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_RETRYREADS)) {
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYREADS, false);
  }
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SOCKETTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(
        uri, MONGOC_URI_SOCKETTIMEOUTMS,
        static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count()));
  }
  pool->pool = mongoc_client_pool_new_with_error(uri, &error);
  if (pool->pool == nullptr) return std::unexpected(driverError(error));
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);
  return pool;
}

namespace {

// The ping command (admin database) on `client`, answering within `maxTimeMs`.
Result<void> runPing(mongoc_client_t* client, int64_t maxTimeMs) {
  bson_t cmd = BSON_INITIALIZER;
  BsonPtr cmdOwner(&cmd);
  BSON_APPEND_INT32(&cmd, "ping", 1);
  BSON_APPEND_INT64(&cmd, "maxTimeMS", maxTimeMs);
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, "admin", &cmd, nullptr, &reply, &error);
  bson_destroy(&reply);
  if (!ok) return std::unexpected(driverError(error));
  return {};
}

}  // namespace

Result<void> pingUntil(Pool& pool, std::chrono::steady_clock::time_point deadline) {
  ClientLease lease(pool, nullptr);
  CallDeadline bound(deadline);
  if (auto selected = selectServer(pool, lease.get(), true, deadline, nullptr); !selected)
    return selected;
  // The ping itself answers within what is left of the start-up deadline too.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return runPing(lease.get(), std::max<int64_t>(left.count(), 1));
}

namespace {

// The start of every operation under a request's context: a client leased from the pool for the
// call, and a server to read from (or the primary, for writes) selected within the deadline.
// `op` then runs with the client; its result, or the failure of any step before it, is counted in
// monitor_db_operations_total under `name`.
template <class Op>
std::invoke_result_t<Op, mongoc_client_t*> withClient(const char* name, Pool* pool, bool forWrites,
                                                      const RequestContext& ctx, Op&& op) {
  auto result = [&]() -> std::invoke_result_t<Op, mongoc_client_t*> {
    if (pool == nullptr) return fail("no database connection");
    ClientLease lease(*pool, &ctx);
    if (ctx.done() || lease.get() == nullptr) return fail(ctx.reason());
    CallDeadline bound(ctx.deadline());
    if (auto selected = selectServer(*pool, lease.get(), forWrites, ctx.deadline(), &ctx);
        !selected) {
      return std::unexpected(selected.error());
    }
    return op(lease.get());
  }();
  countDbOperation(name, result.has_value());
  return result;
}

CollectionPtr collectionOf(mongoc_client_t* client, std::string_view database,
                           std::string_view collection) {
  return CollectionPtr(mongoc_client_get_collection(client, std::string(database).c_str(),
                                                    std::string(collection).c_str()));
}

}  // namespace

Result<void> ping(Pool* pool, const RequestContext& ctx) {
  return withClient("ping", pool, true, ctx,
                    [&](mongoc_client_t* client) { return runPing(client, ctx.remainingMs()); });
}

Result<void> findEach(Pool* pool, std::string_view database, std::string_view collection,
                      const bson_t& filter, const bson_t& opts, const RequestContext& ctx,
                      const DocumentSink& sink) {
  return withClient("find", pool, false, ctx, [&](mongoc_client_t* client) -> Result<void> {
    auto coll = collectionOf(client, database, collection);
    bson_t withTime;
    bson_copy_to(&opts, &withTime);
    BSON_APPEND_INT64(&withTime, "maxTimeMS", ctx.remainingMs());
    // At most this many documents per reply. MongoDB caps a reply at 16 MiB whatever is asked, so
    // the results and nearly the round trips are the same there (a row is about 200 bytes); a
    // server that ignores that cap (mongo-java-server answers a getMore with every document left)
    // would otherwise send one message past the driver's 48 MB limit from about 250,000 rows.
    if (!bson_has_field(&withTime, "batchSize")) BSON_APPEND_INT32(&withTime, "batchSize", 20'000);
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), &filter, &withTime, nullptr));
    bson_destroy(&withTime);
    return drain(cursor.get(), ctx, sink);
  });
}

Result<void> aggregateEach(Pool* pool, std::string_view database, std::string_view collection,
                           const bson_t& pipeline, const RequestContext& ctx,
                           const DocumentSink& sink) {
  return withClient("aggregate", pool, false, ctx, [&](mongoc_client_t* client) -> Result<void> {
    auto coll = collectionOf(client, database, collection);
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_INT64(&opts, "maxTimeMS", ctx.remainingMs());
    CursorPtr cursor(
        mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, &pipeline, &opts, nullptr));
    bson_destroy(&opts);
    return drain(cursor.get(), ctx, sink);
  });
}

Result<UpdateCounts> updateDocuments(Pool* pool, std::string_view database,
                                     std::string_view collection, const bson_t& filter,
                                     const bson_t& update, UpdateScope scope,
                                     const RequestContext& ctx) {
  return withClient(
      "update", pool, true, ctx, [&](mongoc_client_t* client) -> Result<UpdateCounts> {
        auto coll = collectionOf(client, database, collection);
        // The update command is built here rather than by the driver's update helpers, which put
        // extra options into the update statement, where servers refuse maxTimeMS.
        bson_t cmd = BSON_INITIALIZER, updates, statement;
        BsonPtr cmdOwner(&cmd);
        BSON_APPEND_UTF8(&cmd, "update", std::string(collection).c_str());
        BSON_APPEND_ARRAY_BEGIN(&cmd, "updates", &updates);
        BSON_APPEND_DOCUMENT_BEGIN(&updates, "0", &statement);
        BSON_APPEND_DOCUMENT(&statement, "q", &filter);
        BSON_APPEND_DOCUMENT(&statement, "u", &update);
        BSON_APPEND_BOOL(&statement, "multi", scope == UpdateScope::Many);
        bson_append_document_end(&updates, &statement);
        bson_append_array_end(&cmd, &updates);
        BSON_APPEND_BOOL(&cmd, "ordered", true);
        const int64_t left = ctx.remainingMs();
        BSON_APPEND_INT64(&cmd, "maxTimeMS", left);
        bson_t opts = BSON_INITIALIZER;
        BsonPtr optsOwner(&opts);
        if (auto concern =
                boundedWriteConcern(mongoc_collection_get_write_concern(coll.get()), left)) {
          mongoc_write_concern_append(concern.get(), &opts);
        }
        bson_t reply;
        bson_error_t error;
        const bool ok =
            mongoc_collection_write_command_with_opts(coll.get(), &cmd, &opts, &reply, &error);
        BsonPtr replyOwner(&reply);
        if (!ok) return std::unexpected(driverError(error));
        // A statement that failed is reported in the reply of a command that itself succeeded.
        bson_iter_t it, errors;
        if (bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
            bson_iter_recurse(&it, &errors) && bson_iter_next(&errors) &&
            BSON_ITER_HOLDS_DOCUMENT(&errors)) {
          bson_iter_t first;
          if (bson_iter_recurse(&errors, &first) && bson_iter_find(&first, "errmsg") &&
              BSON_ITER_HOLDS_UTF8(&first)) {
            return fail(oneLine(redactSecrets(bson_iter_utf8(&first, nullptr))));
          }
          return fail("update failed");
        }
        UpdateCounts counts;
        if (bson_iter_init_find(&it, &reply, "n") && BSON_ITER_HOLDS_NUMBER(&it)) {
          counts.matched = bson_iter_as_int64(&it);
        }
        if (bson_iter_init_find(&it, &reply, "nModified") && BSON_ITER_HOLDS_NUMBER(&it)) {
          counts.modified = bson_iter_as_int64(&it);
        }
        return counts;
      });
}

}  // namespace monitor
