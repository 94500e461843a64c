#pragma once
// Queue rows: what the monitor knows of a row document, how one is decoded from BSON, and the
// shared read of all rows of the active collection in serial-number order.

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "datetime.hpp"
#include "error.hpp"
#include "request_context.hpp"

namespace monitor {

// Status values as stored.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kInProgress = "in_progress";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";

// One queue row. Fields in key order; each field's database key is also its JSON key.
struct RowDoc {
  int64_t SrNo = 0;           // srNo
  std::string FirstName;      // firstName
  std::string LastName;       // lastName
  std::string Email;          // email
  std::string Status;         // status
  std::string ClaimedBy;      // claimedBy
  DateTime ClaimedAt;         // claimedAt
  DateTime DoneAt;            // doneAt
  int64_t Attempts = 0;       // attempts
  std::string Error;          // error
  DateTime UpdatedAt;         // updatedAt

  friend bool operator==(const RowDoc&, const RowDoc&) = default;
};

// One queue row as views of a document's own bytes: what `decodeRow` finds without copying a
// text. The texts stay valid while the document does; an ObjectId's text (24 hex digits) is
// written into the view itself, so a view is neither copied nor moved.
struct RowView {
  int64_t SrNo = 0;
  std::string_view FirstName;
  std::string_view LastName;
  std::string_view Email;
  std::string_view Status;
  std::string_view ClaimedBy;
  DateTime ClaimedAt;
  DateTime DoneAt;
  int64_t Attempts = 0;
  std::string_view Error;
  DateTime UpdatedAt;

  RowView() = default;
  explicit RowView(const RowDoc& row);  // views of the row's strings
  RowView(const RowView&) = delete;
  RowView& operator=(const RowView&) = delete;

  char oidText[6][24];  // room for the hex text of each text field
};

// Decodes a document into `row`, which is reset to zero values first (string capacity is kept, so
// decoding many documents into one RowDoc allocates little). A stored key fills the field with that
// key, else the field whose key equals the stored key in (full Unicode) lower case; other keys, _id
// among them, are skipped; of a repeated key the later value wins; null and undefined keep the zero
// value. Fails with "error decoding key K: reason", K the field's key, for a value of a kind the
// field does not accept, or
// "error decoding document: ..." for bytes that are not a well-formed document.
[[nodiscard]] Result<void> decodeRow(const bson_t& doc, RowDoc& row);

// The same rules and failures, decoding into views of `doc` (nothing copied, nothing allocated
// unless it fails).
[[nodiscard]] Result<void> decodeRow(const bson_t& doc, RowView& row);

// Appends the row as a JSON object. Fails (appending nothing) when a date-time lies outside the
// years 0..9999, naming the row's srNo and the field.
[[nodiscard]] Result<void> appendRowJson(std::string& out, const RowDoc& row);
[[nodiscard]] Result<void> appendRowJson(std::string& out, const RowView& row);

// The room appendRowJson writes in for the row (it appends no more than this): with that much
// spare capacity, `out` does not grow.
[[nodiscard]] size_t rowJsonBound(const RowView& row);

using RowSink = std::function<Result<void>(const RowView& row)>;

// Reads every row of `collection` (database "vorn"), sorted by srNo ascending, and feeds each to
// `sink` in the order returned. The view passed lives only for the call. Stops at the first error
// of the read, of decoding or of the sink, or when the context is done.
[[nodiscard]] Result<void> forEachRow(const RequestContext& ctx, const std::string& collection,
                                      const RowSink& sink);

// All rows of the active collection (read once), in srNo order; an empty list when there are none.
[[nodiscard]] Result<std::vector<RowDoc>> fetchRows(const RequestContext& ctx);

}  // namespace monitor
