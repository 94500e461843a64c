#pragma once
// The fields of a queue row, as one table (an X-macro), for the store that reads and writes rows
// and for the facts the dashboard reads; and each field's key by the field's name
// (row_key::ClaimedAt is "claimedAt"), for the filters and updates that name one field.

// The row's fields in key order: kind, member and key. Each field's database key is also its
// JSON key, and the order is the order of keys in a row's JSON object. This table is the only
// place a field is named: the row types of store/rows.hpp, decoding, the JSON form and its bound,
// and the dashboard (through factsJson) all follow it. A field is Int (a 64-bit integer), Text or
// Time (a date-time).
#define MONITOR_ROW_FIELDS(X)     \
  X(Int, SrNo, "srNo")            \
  X(Text, FirstName, "firstName") \
  X(Text, LastName, "lastName")   \
  X(Text, Email, "email")         \
  X(Text, Status, "status")       \
  X(Text, ClaimedBy, "claimedBy") \
  X(Time, ClaimedAt, "claimedAt") \
  X(Time, DoneAt, "doneAt")       \
  X(Int, Attempts, "attempts")    \
  X(Text, Error, "error")         \
  X(Time, UpdatedAt, "updatedAt")

namespace monitor::row_key {
#define MONITOR_ROW_KEY(kind, name, key) inline constexpr char name[] = key;
MONITOR_ROW_FIELDS(MONITOR_ROW_KEY)
#undef MONITOR_ROW_KEY
}  // namespace monitor::row_key
