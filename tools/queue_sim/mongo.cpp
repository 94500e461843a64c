/*
 * Wraps driver calls so that callers get owned handles or an error string. connectPool starts the
 * driver, parses the connection string and builds the pool; clients leased from that pool are then
 * passed to ping and collection.
 */
#include "mongo.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace queue_sim {

namespace {

// The driver's own diagnostics (server monitoring, handshakes) would drown the progress output;
// only real errors reach standard error.
void errorsOnlyLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // Level numbers rise as severity falls, so this drops warnings, info and debug output.
  if (level <= MONGOC_LOG_LEVEL_ERROR) std::fprintf(stderr, "mongoc %s: %s\n", domain, message);
}

}  // namespace

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Installed before mongoc_init so that messages logged during start-up are filtered too.
    mongoc_log_set_handler(errorsOnlyLog, nullptr);
    mongoc_init();
  });
}

Result<PoolPtr> connectPool(const std::string& uri, uint32_t maxClients) {
  initDriver();
  bson_error_t error;
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> parsed(
      mongoc_uri_new_with_error(uri.c_str(), &error), &mongoc_uri_destroy);
  if (!parsed) return fail(std::string("invalid connection string: ") + error.message);
  // Options already present in the connection string win; only missing ones are filled in.
  if (!mongoc_uri_has_option(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 10000);
  }
  if (!mongoc_uri_has_option(parsed.get(), MONGOC_URI_APPNAME)) {
    mongoc_uri_set_appname(parsed.get(), "queue-sim");
  }
  PoolPtr pool(mongoc_client_pool_new_with_error(parsed.get(), &error));
  if (!pool) return fail(std::string("cannot create client pool: ") + error.message);
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(pool.get(), maxClients);
  return pool;
}

CollectionPtr collection(mongoc_client_t* client, std::string_view name) {
  // A string_view need not end in a null byte, which the C function requires, hence the copy.
  std::string n(name);
  return CollectionPtr(mongoc_client_get_collection(client, kDatabase, n.c_str()));
}

Result<void> ping(mongoc_client_t* client) {
  BsonPtr cmd(BCON_NEW("ping", BCON_INT32(1)));
  Reply reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client, "admin", cmd.get(), nullptr, reply.get(), &error)) {
    return fail(std::string("cannot reach the database: ") + error.message);
  }
  return {};
}

int64_t nowMillis() {
  using namespace std::chrono;
  // Uses the system clock because BSON dates count from the Unix epoch, which a steady clock does
  // not.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace queue_sim
