#pragma once
// Shared by the database tests of queue-sim: a test database with a client pool, raw documents,
// decoded rows, and the queue-sim executable run as a child process.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "mongo.hpp"
#include "process.hpp"
#include "store/rows.hpp"

namespace queue_sim::support {

// A fresh test database and a pool of `clients` clients on it.
class Database {
 public:
  explicit Database(uint32_t clients = 10) {
    auto pool = connectPool(db_.uri(), clients);
    if (!pool) throw std::runtime_error(pool.error());
    pool_ = std::move(*pool);
  }
  const std::string& uri() const { return db_.uri(); }
  mongoc_client_pool_t* pool() { return pool_.get(); }

 private:
  testing_support::TestDatabase db_;
  PoolPtr pool_;
};

// Every document of vorn.`coll`, sorted by _id.
inline std::vector<BsonPtr> allDocs(mongoc_client_t* client, const std::string& coll) {
  CollectionPtr c = collection(client, coll);
  BsonPtr filter(bson_new());
  BsonPtr opts(BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}"));
  CursorPtr cursor(mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), nullptr));
  std::vector<BsonPtr> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.emplace_back(bson_copy(doc));
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    ADD_FAILURE() << "find in " << coll << " failed: " << error.message;
  }
  return out;
}

// Every document of vorn.`coll`, sorted by _id, decoded by the monitor's own row decoder.
inline std::vector<monitor::RowDoc> allRows(mongoc_client_t* client, const std::string& coll) {
  std::vector<monitor::RowDoc> rows;
  for (const auto& doc : allDocs(client, coll)) {
    monitor::RowDoc row;
    auto decoded = monitor::decodeRow(*doc, row);
    if (!decoded) {
      ADD_FAILURE() << "row of " << coll << " does not decode: " << decoded.error().message;
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Applies `update` (extended JSON) to the document of vorn.`coll` with _id `id`.
inline void updateById(mongoc_client_t* client, const std::string& coll, int id,
                       const std::string& updateJson) {
  CollectionPtr c = collection(client, coll);
  BsonPtr filter(BCON_NEW("_id", BCON_INT32(id)));
  bson_error_t error;
  BsonPtr update(bson_new_from_json(reinterpret_cast<const uint8_t*>(updateJson.data()),
                                    static_cast<ssize_t>(updateJson.size()), &error));
  ASSERT_TRUE(update) << error.message;
  ASSERT_TRUE(
      mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, nullptr, &error))
      << error.message;
}

// The queue-sim executable with `args`; stderr goes to a file in its own temporary directory.
class QueueSimProcess {
 public:
  explicit QueueSimProcess(std::vector<std::string> args)
      : process_(testing_support::ChildProcess::Options{
            .program = QUEUE_SIM_BINARY,
            .args = std::move(args),
            .unsetEnv = {"MONGODB_URI"},
            .stderrPath = dir_.path() + "/stderr.log",
        }) {}
  testing_support::ChildProcess& process() { return process_; }
  std::optional<int> waitExit(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return process_.waitExit(timeout);
  }
  std::string stderrText() const { return process_.stderrText(); }
  // Every line written to stdout until it closes (the process ended) or `timeout` passes.
  std::vector<std::string> stdoutLines(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = process_.readStdoutLine(left);
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

 private:
  testing_support::TempDir dir_;
  testing_support::ChildProcess process_;
};

}  // namespace queue_sim::support
