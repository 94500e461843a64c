#include "store/row_detail.hpp"

#include <fmt/format.h>

#include "base/datetime.hpp"

namespace monitor {
namespace {

const char* kindName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_MINKEY:
      return "minKey";
    default:
      return "unknown";
  }
}

// The value at `it` as relaxed extended JSON: the one field of a document made for it.
std::string jsonOf(const bson_iter_t& it) {
  bson_t one = BSON_INITIALIZER;
  bson_append_iter(&one, "v", 1, &it);
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(&one, &len);
  bson_destroy(&one);
  if (json == nullptr) return "?";
  std::string text(json, len);
  bson_free(json);
  // "{ "v" : VALUE }"
  const std::string head = "{ \"v\" : ";
  if (text.starts_with(head) && text.ends_with(" }")) {
    return text.substr(head.size(), text.size() - head.size() - 2);
  }
  return text;
}

std::string dateText(int64_t ms) {
  DateTime t = DateTime::fromUnixMillis(ms);
  const int32_t rest = t.nanos / 1'000'000;
  t.nanos = 0;
  std::string out;
  if (!appendRfc3339(out, t)) return fmt::format("{} ms since 1970", ms);
  out.insert(out.size() - 1, fmt::format(".{:03}", rest));
  return out;
}

}  // namespace

Result<std::optional<std::vector<StoredField>>> readStoredRow(Pool* pool, const RequestContext& ctx,
                                                              const std::string& collection,
                                                              int64_t srNo) {
  bson_t filter = BSON_INITIALIZER, opts = BSON_INITIALIZER;
  BsonPtr filterOwner(&filter), optsOwner(&opts);
  if (srNo >= INT32_MIN && srNo <= INT32_MAX) {
    BSON_APPEND_INT32(&filter, "_id", static_cast<int32_t>(srNo));
  } else {
    BSON_APPEND_INT64(&filter, "_id", srNo);
  }
  BSON_APPEND_INT64(&opts, "limit", 1);
  std::optional<std::vector<StoredField>> out;
  auto read = findEach(pool, kDatabase, collection, filter, opts, ctx,
                       [&](const bson_t& doc) -> Result<void> {
                         std::vector<StoredField> fields;
                         bson_iter_t it;
                         if (bson_iter_init(&it, &doc)) {
                           while (bson_iter_next(&it)) {
                             StoredField f;
                             f.key = bson_iter_key(&it);
                             const bson_type_t t = bson_iter_type(&it);
                             f.kind = kindName(t);
                             if (t == BSON_TYPE_UTF8) {
                               uint32_t len = 0;
                               const char* s = bson_iter_utf8(&it, &len);
                               f.value.assign(s, len);
                             } else if (t == BSON_TYPE_DATE_TIME) {
                               f.value = dateText(bson_iter_date_time(&it));
                             } else {
                               f.value = jsonOf(it);
                             }
                             fields.push_back(std::move(f));
                           }
                         }
                         out = std::move(fields);
                         return {};
                       });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace monitor
