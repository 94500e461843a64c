#pragma once
// One row as it is stored, field by field, for the row's detail view: every field in stored
// order with the name of its stored kind and its value as text, whatever the kind (the reading of
// rows for the table takes only the fields it knows, and fails on kinds it cannot read).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/request_context.hpp"
#include "store/db.hpp"

namespace monitor {

struct StoredField {
  std::string key;
  std::string kind;   // "string", "int32", "int64", "double", "date", "bool", "null", "objectId",
                      // "decimal128", "document", "array", ... (BSON's names)
  std::string value;  // a text as stored; a date in RFC 3339 with milliseconds; any other kind
                      // as relaxed extended JSON
};

// The fields of the row whose _id is `srNo` (a 32-bit integer where it fits, as stored), or
// nothing when there is no such row. Fails with the driver's error text.
[[nodiscard]] Result<std::optional<std::vector<StoredField>>> readStoredRow(
    Pool* pool, const RequestContext& ctx, const std::string& collection, int64_t srNo);

}  // namespace monitor
