#pragma once
// Filling queue collections the way the program that loads them would: one document per person,
// `_id` equal to `srNo` (1..N, 32-bit when it fits), names from the built-in lists, an e-mail
// address derived from the name, status "pending", no claim, no attempts, no error, `updatedAt`
// now, and neither `claimedAt` nor `doneAt`. Rows are written with unordered bulk inserts.

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mongo.hpp"

namespace queue_sim {

inline const std::vector<std::string> kQueueCollections = {"faculty", "student"};

// Makes the row documents of one collection. The same collection name always yields the same
// names and addresses in the same order; addresses are unique within one generator
// ("jose.garcia", then "jose.garcia2", ...). Not thread-safe.
class RowGenerator {
 public:
  explicit RowGenerator(std::string_view collection);
  // Appends the fields of row `srNo` to the empty document `doc`, with `updatedAt` = `nowMs`.
  void append(bson_t* doc, int64_t srNo, int64_t nowMs);

 private:
  std::string domain_;
  std::mt19937_64 random_;
  std::unordered_map<std::string, int64_t> mailboxes_;
};

struct SeedOptions {
  int64_t rows = 200;
  bool force = false;  // drop and refill collections that already hold documents
  std::vector<std::string> collections = kQueueCollections;
  size_t batchSize = 10000;  // documents per bulk write
  // Told after every batch how far a collection has come; may be empty.
  std::function<void(std::string_view collection, int64_t written, int64_t total)> progress;
};

// Seeds every collection of `options`. First checks them all: unless `force` is set, a collection
// that holds any document makes the call fail before anything is written, with a message naming
// it and --force. With `force`, each collection is dropped and refilled. Fails with the driver's
// text on a database error, in which case a collection may be partly filled.
[[nodiscard]] Result<void> seedCollections(mongoc_client_t* client, const SeedOptions& options);

}  // namespace queue_sim
