#include "seed.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "names.hpp"

namespace queue_sim {

namespace {

// FNV-1a: std::hash is not the same everywhere, and the names should be.
uint64_t stableHash(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void appendInteger(bson_t* doc, const char* key, int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    BSON_APPEND_INT32(doc, key, static_cast<int32_t>(value));
  } else {
    BSON_APPEND_INT64(doc, key, value);
  }
}

void appendText(bson_t* doc, const char* key, std::string_view value) {
  // A key length of -1 tells the library to measure the key itself; the value needs its explicit
  // length because a string_view need not be null-terminated.
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

Result<bool> isEmpty(mongoc_collection_t* coll) {
  BsonPtr filter(bson_new());
  BsonPtr opts(BCON_NEW("limit", BCON_INT64(1), "projection", "{", "_id", BCON_INT32(1), "}"));
  CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  const bool any = mongoc_cursor_next(cursor.get(), &doc);
  bson_error_t error;
  // The cursor returns false both for an empty collection and for a failed read, so the error must
  // be checked before the result is trusted.
  if (mongoc_cursor_error(cursor.get(), &error)) {
    return fail(
        fmt::format("cannot read vorn.{}: {}", mongoc_collection_get_name(coll), error.message));
  }
  return !any;
}

Result<void> drop(mongoc_collection_t* coll) {
  bson_error_t error;
  if (mongoc_collection_drop(coll, &error)) return {};
  constexpr uint32_t kNamespaceNotFound = 26;  // nothing to drop
  if (error.domain == MONGOC_ERROR_SERVER && error.code == kNamespaceNotFound) return {};
  // Servers that answer without a code (mongo-java-server) say it in words only.
  if (std::string_view(error.message) == "ns not found") return {};
  return fail(
      fmt::format("cannot drop vorn.{}: {}", mongoc_collection_get_name(coll), error.message));
}

Result<void> fill(mongoc_collection_t* coll, const SeedOptions& options) {
  const std::string name = mongoc_collection_get_name(coll);
  RowGenerator generator(name);
  // Unordered, so one rejected row does not keep the server from trying the others in its batch.
  BsonPtr bulkOpts(BCON_NEW("ordered", BCON_BOOL(false)));
  // A batch size of 0 is raised to 1; otherwise the loop below would never advance.
  const int64_t batch = static_cast<int64_t>(std::max<size_t>(options.batchSize, 1));
  bson_t doc;
  bson_init(&doc);
  for (int64_t first = 1; first <= options.rows; first += batch) {
    // With 25000 rows and batches of 10000 the ranges are 1..10000, 10001..20000 and 20001..25000.
    const int64_t last = std::min(options.rows, first + batch - 1);
    BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll, bulkOpts.get()));
    const int64_t now = nowMillis();
    bson_error_t error;
    for (int64_t srNo = first; srNo <= last; ++srNo) {
      // Empties the document but keeps its buffer for reuse across rows.
      bson_reinit(&doc);
      generator.append(&doc, srNo, now);
      if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), &doc, nullptr, &error)) {
        bson_destroy(&doc);
        return fail(fmt::format("cannot queue row {} for vorn.{}: {}", srNo, name, error.message));
      }
    }
    Reply reply;
    if (mongoc_bulk_operation_execute(bulk.get(), reply.get(), &error) == 0) {
      bson_destroy(&doc);
      return fail(fmt::format("inserting rows {}..{} into vorn.{} failed: {}", first, last, name,
                              error.message));
    }
    if (options.progress) options.progress(name, last, options.rows);
  }
  bson_destroy(&doc);
  return {};
}

}  // namespace

RowGenerator::RowGenerator(std::string_view collection)
    : domain_(mailDomain(collection)), random_(stableHash(collection)) {}

void RowGenerator::append(bson_t* doc, int64_t srNo, int64_t nowMs) {
  const auto firsts = firstNames();
  const auto lasts = lastNames();
  const std::string_view first = firsts[random_() % firsts.size()];
  const std::string_view last = lasts[random_() % lasts.size()];
  std::string mailbox = mailboxPart(first) + "." + mailboxPart(last);
  // The count starts at 0 for a new mailbox, so the first use stays plain and the second gets the
  // suffix 2. No built-in name contains a digit, so a numbered mailbox cannot equal another pair's
  // plain one.
  const int64_t seen = ++mailboxes_[mailbox];
  if (seen > 1) mailbox += std::to_string(seen);

  appendInteger(doc, "_id", srNo);
  appendInteger(doc, "srNo", srNo);
  appendText(doc, "firstName", first);
  appendText(doc, "lastName", last);
  appendText(doc, "email", fmt::format("{}@{}", mailbox, domain_));
  appendText(doc, "status", "pending");
  appendText(doc, "claimedBy", "");
  BSON_APPEND_INT32(doc, "attempts", 0);
  appendText(doc, "error", "");
  BSON_APPEND_DATE_TIME(doc, "updatedAt", nowMs);
}

Result<void> seedCollections(mongoc_client_t* client, const SeedOptions& options) {
  if (options.rows < 1) return fail("the number of rows must be at least 1");
  std::vector<CollectionPtr> colls;
  for (const auto& name : options.collections) colls.push_back(collection(client, name));

  // Check every collection before writing any, so a refusal leaves the database as it was.
  std::vector<std::string> occupied;
  for (const auto& coll : colls) {
    auto empty = isEmpty(coll.get());
    // Wrapped again because the error has to move from a Result<bool> to a Result<void>.
    if (!empty) return std::unexpected(empty.error());
    if (!*empty) occupied.push_back(std::string("vorn.") + mongoc_collection_get_name(coll.get()));
  }
  if (!occupied.empty() && !options.force) {
    return fail(fmt::format("{} already {} documents; use --force to drop and refill",
                            fmt::join(occupied, " and "), occupied.size() == 1 ? "holds" : "hold"));
  }

  // Each drop comes right before its own refill, so a failure leaves the later collections
  // untouched.
  for (const auto& coll : colls) {
    if (options.force) {
      if (auto dropped = drop(coll.get()); !dropped) return dropped;
    }
    if (auto filled = fill(coll.get(), options); !filled) return filled;
  }
  return {};
}

}  // namespace queue_sim
