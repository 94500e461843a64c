#pragma once
// Queue rows: the row's fields, how a row document is decoded from BSON and written as JSON, and
// the one read of all rows of a collection in serial-number order.

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/datetime.hpp"
#include "base/error.hpp"
#include "base/request_context.hpp"
#include "base/row_fields.hpp"

namespace monitor {

struct Pool;

namespace row_field {
// What each kind of field holds in a row that owns its texts, and in a view of a document.
template <class Owned, class Viewed>
struct Kind {
  using owned = Owned;
  using viewed = Viewed;
};
using Int = Kind<int64_t, int64_t>;
using Text = Kind<std::string, std::string_view>;
using Time = Kind<DateTime, DateTime>;

#define MONITOR_ROW_COUNT(kind, name, key) +1
inline constexpr size_t kCount = 0 MONITOR_ROW_FIELDS(MONITOR_ROW_COUNT);
#undef MONITOR_ROW_COUNT
}  // namespace row_field

// One queue row.
struct RowDoc {
#define MONITOR_ROW_MEMBER(kind, name, key) row_field::kind::owned name{};
  MONITOR_ROW_FIELDS(MONITOR_ROW_MEMBER)
#undef MONITOR_ROW_MEMBER

  friend bool operator==(const RowDoc&, const RowDoc&) = default;
};

// One queue row as views of a document's own bytes: what `decodeRow` finds without copying a
// text. The texts stay valid while the document does; an ObjectId's text (24 hex digits) is
// written into the view itself, so a view is neither copied nor moved.
struct RowView {
#define MONITOR_ROW_MEMBER(kind, name, key) row_field::kind::viewed name{};
  MONITOR_ROW_FIELDS(MONITOR_ROW_MEMBER)
#undef MONITOR_ROW_MEMBER

  RowView() = default;
  explicit RowView(const RowDoc& row);  // views of the row's strings
  RowView(const RowView&) = delete;
  RowView& operator=(const RowView&) = delete;

  char oidText[row_field::kCount][24];  // room for the hex text of a field, by its place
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

// What a row that does not decode whole says of itself: the first field that failed, and why in
// the words decodeRow fails with, so that a reader that goes on past it can still fail as one that
// stopped there.
struct RowFailure {
  std::string key;          // the field's key
  std::string error;        // "error decoding key K: reason"
  std::string id;           // the row's _id as relaxed extended JSON, "" when it has none
  bool srNoFailed = false;  // whether srNo was among the fields that failed (its value is 0)
};

// Decodes what can be decoded of `doc` into `row` (views of `doc`), by decodeRow's rules, going on
// past a field whose value it cannot decode: that field keeps its zero value. Answers true when
// every field decoded, else false with `failure` telling of the first field that failed. Fails
// only for bytes that are not a well-formed document, as decodeRow does.
[[nodiscard]] Result<bool> decodeRowPartly(const bson_t& doc, RowView& row, RowFailure& failure);

// The one rule for stale claims, which the reclaim, the stale count of the metrics and the page's
// marks all follow: a row in progress holds a stale claim when its claim time lies before the
// cut-off. The claim time is `claimedAt` as a row is decoded (a BSON date-time, milliseconds as a
// 64-bit integer, a timestamp's seconds or RFC 3339 text); a claim time that is missing, null,
// never set (year 1) or that cannot be read as a date-time lies before every cut-off, since
// such a claim can never be seen to age and would hold its row for good. This tells whether the
// claim time of `doc` lies before `cutoffMs` (milliseconds since the epoch); the caller checks
// the status.
[[nodiscard]] bool claimTimeBefore(const bson_t& doc, int64_t cutoffMs);

// Appends the row as a JSON object. Fails (appending nothing) when a date-time lies outside the
// years 0..9999, naming the row's srNo and the field.
[[nodiscard]] Result<void> appendRowJson(std::string& out, const RowDoc& row);
[[nodiscard]] Result<void> appendRowJson(std::string& out, const RowView& row);

// The room appendRowJson writes in for the row (it appends no more than this): with that much
// spare capacity, `out` does not grow.
[[nodiscard]] size_t rowJsonBound(const RowView& row);

// Called with each row of a read; the view passed lives only for the call. An error stops the
// read and is returned as is.
using RowSink = std::function<Result<void>(const RowView& row)>;

// Reads every row of `collection` (database "vorn") through `pool`, sorted by srNo ascending, and
// feeds each to `sink` in the order returned. Stops at the first error of the read, of decoding or
// of the sink, or when the context is done. The caller reads the active collection once and
// passes that name.
[[nodiscard]] Result<void> fetchRows(Pool* pool, const RequestContext& ctx,
                                     const std::string& collection, const RowSink& sink);

// Called with each row of a read that goes on past rows that do not decode whole: `failure` is
// null for a row that decoded whole, else tells what failed (decodeRowPartly). Both live only for
// the call. An error stops the read and is returned as is.
using PartialRowSink = std::function<Result<void>(const RowView& row, const RowFailure* failure)>;

// As fetchRows, but a row one of whose fields cannot be decoded goes to `sink` with what could be
// decoded of it, and the read goes on. A malformed document still stops it.
[[nodiscard]] Result<void> fetchRowsPartly(Pool* pool, const RequestContext& ctx,
                                           const std::string& collection,
                                           const PartialRowSink& sink);

}  // namespace monitor
