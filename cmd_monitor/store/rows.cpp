#include "store/rows.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "store/bson_reader.hpp"
#include "store/db.hpp"

namespace monitor {
namespace {

enum class Kind { Int, Text, Time };

struct Field {
  std::string_view key;
  std::string_view jsonKey;  // `"key":`
  Kind kind;
  int64_t RowView::*intField = nullptr;
  std::string_view RowView::*textField = nullptr;
  DateTime RowView::*timeField = nullptr;
  size_t place = 0;  // the field's place in the table
};

constexpr Field fieldOf(std::string_view key, std::string_view jsonKey, int64_t RowView::*f) {
  return {key, jsonKey, Kind::Int, f};
}
constexpr Field fieldOf(std::string_view key, std::string_view jsonKey,
                        std::string_view RowView::*f) {
  return {key, jsonKey, Kind::Text, nullptr, f};
}
constexpr Field fieldOf(std::string_view key, std::string_view jsonKey, DateTime RowView::*f) {
  return {key, jsonKey, Kind::Time, nullptr, nullptr, f};
}

constexpr std::array<Field, row_field::kCount> kFields = [] {
  std::array<Field, row_field::kCount> fields{{
#define MONITOR_ROW_FIELD(kind, name, key) fieldOf(key, "\"" key "\":", &RowView::name),
      MONITOR_ROW_FIELDS(MONITOR_ROW_FIELD)
#undef MONITOR_ROW_FIELD
  }};
  for (size_t i = 0; i < fields.size(); ++i) fields[i].place = i;
  return fields;
}();

// The place of the field whose key is `key`, at compile time.
consteval size_t placeOf(std::string_view key) {
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == key) return i;
  }
  throw "no such field";
}

// The field stored under exactly `key`. This runs for every key of every row, so each comparison
// is with a literal, which compiles to a length check and a few loads; keys of other lengths
// (_id, in every row) are turned away at once.
const Field* exactField(std::string_view key) {
  constexpr uint64_t kLengths = [] {
    uint64_t mask = 0;
    for (const Field& f : kFields) mask |= uint64_t{1} << f.key.size();
    return mask;
  }();
  if (key.size() >= 64 || ((kLengths >> key.size()) & 1) == 0) return nullptr;
#define MONITOR_ROW_LOOKUP(kind, name, fieldKey) \
  if (key == std::string_view(fieldKey)) return &kFields[placeOf(fieldKey)];
  MONITOR_ROW_FIELDS(MONITOR_ROW_LOOKUP)
#undef MONITOR_ROW_LOOKUP
  return nullptr;
}

const Field* findField(std::string_view key) {
  if (const Field* f = exactField(key)) return f;
  // Fallback: the stored key in full Unicode lower case. Our keys are ASCII, and the only
  // characters beyond ASCII whose lower case is ASCII are U+0130 (dotted capital I, to "i") and
  // U+212A (Kelvin sign, to "k"); any other one keeps the key from matching. A key without an
  // upper-case letter (such as _id, in every row) has been looked up already.
  char lower[16];
  size_t n = 0;
  bool changed = false;
  for (size_t i = 0; i < key.size();) {
    if (n == sizeof lower) return nullptr;
    auto [cp, len] = decodeRune(key, i);
    i += len;
    if (cp >= 'A' && cp <= 'Z') {
      lower[n++] = static_cast<char>(cp - 'A' + 'a');
      changed = true;
    } else if (cp == 0x130 || cp == 0x212A) {
      lower[n++] = cp == 0x130 ? 'i' : 'k';
      changed = true;
    } else if (cp >= 0 && cp < 0x80) {
      lower[n++] = static_cast<char>(cp);
    } else {
      return nullptr;
    }
  }
  return changed ? exactField(std::string_view(lower, n)) : nullptr;
}

std::string_view kindName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "ObjectId";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "date-time";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regular expression";
    case BSON_TYPE_DBPOINTER:
      return "DBPointer";
    case BSON_TYPE_CODE:
      return "JavaScript code";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "JavaScript code with scope";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    case BSON_TYPE_MINKEY:
      return "min key";
    case BSON_TYPE_MAXKEY:
      return "max key";
    default:
      return "unknown BSON type";
  }
}

std::string_view wantedName(Kind k) {
  switch (k) {
    case Kind::Int:
      return "a 64-bit integer";
    case Kind::Text:
      return "text";
    case Kind::Time:
      return "a date-time";
  }
  return "";
}

std::string cannot(bson_type_t t, Kind k) {
  return fmt::format("cannot decode {} into {}", kindName(t), wantedName(k));
}

// The decoders below return false when the value cannot fill the field; `whyNot` then words the
// reason. Failures are rare, so the reason is only made when one happens.
bool decodeInt(const BsonElement& e, int64_t& out) {
  switch (e.type) {
    case BSON_TYPE_INT32:
      out = e.int32();
      return true;
    case BSON_TYPE_INT64:
      out = e.int64();
      return true;
    case BSON_TYPE_BOOL:
      out = e.boolean() ? 1 : 0;
      return true;
    case BSON_TYPE_DOUBLE: {
      double d = e.dbl();
      // -2^63 is representable; 2^63 and beyond (and NaN) are not.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
        return false;
      }
      out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

bool decodeText(const BsonElement& e, std::string_view& out, char (&hexText)[24]) {
  switch (e.type) {
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      out = e.text();
      return true;
    case BSON_TYPE_OID: {
      static constexpr char hex[] = "0123456789abcdef";
      for (int i = 0; i < 12; ++i) {
        hexText[2 * i] = hex[e.value[i] >> 4];
        hexText[2 * i + 1] = hex[e.value[i] & 15];
      }
      out = std::string_view(hexText, 24);
      return true;
    }
    case BSON_TYPE_BINARY: {
      const uint8_t subtype = e.value[4];
      if (subtype == BSON_SUBTYPE_BINARY) {
        out = std::string_view(reinterpret_cast<const char*>(e.value + 5), e.size - 5);
        return true;
      }
      if (subtype == BSON_SUBTYPE_BINARY_DEPRECATED) {  // the old form repeats the length inside
        out = std::string_view(reinterpret_cast<const char*>(e.value + 9), e.size - 9);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool decodeTime(const BsonElement& e, DateTime& out) {
  switch (e.type) {
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_INT64:
      out = DateTime::fromUnixMillis(e.int64());
      return true;
    case BSON_TYPE_TIMESTAMP: {
      // Increment first, then the seconds.
      out = DateTime{static_cast<uint32_t>(BsonElement::le32(e.value + 4)), 0};
      return true;
    }
    case BSON_TYPE_UTF8: {
      if (auto t = parseRfc3339(e.text())) {
        out = *t;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

std::string whyNot(const BsonElement& e, Kind kind) {
  if (kind == Kind::Int && e.type == BSON_TYPE_DOUBLE) {
    const double d = e.dbl();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return fmt::format("cannot decode double {} into a 64-bit integer: out of range", d);
    }
    return fmt::format("cannot decode double {} into a 64-bit integer: it has a fraction", d);
  }
  if (kind == Kind::Text && e.type == BSON_TYPE_BINARY) {
    return fmt::format("cannot decode binary of subtype {} into text",
                       static_cast<int>(e.value[4]));
  }
  if (kind == Kind::Time && e.type == BSON_TYPE_UTF8) {
    std::string_view text = e.text();
    if (text.size() > 40) text = text.substr(0, 40);
    return fmt::format("cannot decode string \"{}\" into a date-time: not an RFC 3339 time", text);
  }
  return cannot(e.type, kind);
}

constexpr size_t kIntMaxBytes = 20;  // "-9223372036854775808"

// The bytes of a row's JSON object that do not depend on its values: braces, separators, keys,
// numbers at their longest, and date-times (quoted) at their longest.
constexpr size_t kFixedBytes = [] {
  size_t n = 1;  // the closing brace
  for (const Field& f : kFields) {
    n += 1 + f.jsonKey.size();  // the opening brace or a comma, and the key
    if (f.kind == Kind::Int) n += kIntMaxBytes;
    if (f.kind == Kind::Time) n += 2 + kRfc3339MaxBytes;
  }
  return n;
}();

template <size_t N>
char* put(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

char* writeInt(char* p, int64_t v, std::string_view, std::string_view&) {
  return std::to_chars(p, p + kIntMaxBytes, v).ptr;
}
char* writeText(char* p, std::string_view v, std::string_view, std::string_view&) {
  return json::writeString(p, v);
}
// Nothing, with `badKey` set, for a date-time that has no RFC 3339 form.
char* writeTime(char* p, DateTime v, std::string_view key, std::string_view& badKey) {
  *p++ = '"';
  if ((p = writeRfc3339(p, v)) == nullptr) {
    badKey = key;
    return nullptr;
  }
  *p++ = '"';
  return p;
}

// Writes the row's JSON object at `p` (room for rowJsonBound bytes). Returns the end, or nullptr
// with `badKey` set when a date-time has no RFC 3339 form. Each key goes out after a comma; the
// first comma becomes the opening brace.
char* writeRowJson(char* p, const RowView& row, std::string_view& badKey) {
  char* const start = p;
#define MONITOR_ROW_WRITE(kind, name, key) \
  p = put(p, ",\"" key "\":");             \
  if ((p = write##kind(p, row.name, key, badKey)) == nullptr) return nullptr;
  MONITOR_ROW_FIELDS(MONITOR_ROW_WRITE)
#undef MONITOR_ROW_WRITE
  *start = '{';
  *p++ = '}';
  return p;
}

// Copies a viewed field into a row that owns its texts.
void copyField(std::string& to, std::string_view from) {
  to.assign(from);
}
template <class T>
void copyField(T& to, const T& from) {
  to = from;
}

void copyRow(const RowView& from, RowDoc& to) {
#define MONITOR_ROW_COPY(kind, name, key) copyField(to.name, from.name);
  MONITOR_ROW_FIELDS(MONITOR_ROW_COPY)
#undef MONITOR_ROW_COPY
}

}  // namespace

RowView::RowView(const RowDoc& row) {
#define MONITOR_ROW_VIEW(kind, name, key) name = row.name;
  MONITOR_ROW_FIELDS(MONITOR_ROW_VIEW)
#undef MONITOR_ROW_VIEW
}

bool claimTimeBefore(const bson_t& doc, int64_t cutoffMs) {
  DateTime claimed;  // year 1 until a readable claim time is found
  BsonReader reader(bson_get_data(&doc), doc.len);
  BsonElement e;
  while (reader.next(e)) {
    const Field* f = findField(e.key);
    if (f == nullptr || f->timeField != &RowView::ClaimedAt) continue;
    // Of a repeated key the later value counts, as in decoding; an unreadable one is never set.
    if (!decodeTime(e, claimed)) claimed = DateTime{};
  }
  const DateTime cutoff = DateTime::fromUnixMillis(cutoffMs);
  return claimed.seconds < cutoff.seconds ||
         (claimed.seconds == cutoff.seconds && claimed.nanos < cutoff.nanos);
}

namespace {

// Decodes `doc` into `row`. A field that cannot be decoded stops the decoding with its error when
// `partly` is null; else the first one is told in *partly, the field keeps its zero value and
// the decoding goes on.
Result<void> decodeFields(const bson_t& doc, RowView& row, RowFailure* partly) {
#define MONITOR_ROW_RESET(kind, name, key) row.name = {};
  MONITOR_ROW_FIELDS(MONITOR_ROW_RESET)
#undef MONITOR_ROW_RESET

  BsonReader reader(bson_get_data(&doc), doc.len);
  BsonElement e;
  while (reader.next(e)) {
    const Field* f = findField(e.key);
    if (f == nullptr) continue;
    bool ok = true;
    if (e.type == BSON_TYPE_NULL || e.type == BSON_TYPE_UNDEFINED) {
      // A null or undefined value stands for "not set": the field takes its zero value.
      ok = false;
    } else {
      switch (f->kind) {
        case Kind::Int:
          ok = decodeInt(e, row.*(f->intField));
          break;
        case Kind::Text:
          ok = decodeText(e, row.*(f->textField), row.oidText[f->place]);
          break;
        case Kind::Time:
          ok = decodeTime(e, row.*(f->timeField));
          break;
      }
      if (!ok) {
        // The key named is the field's own, whatever spelling the document stored.
        std::string error = fmt::format("error decoding key {}: {}", f->key, whyNot(e, f->kind));
        if (partly == nullptr) return fail(std::move(error));
        if (partly->error.empty()) {
          partly->key = f->key;
          partly->error = std::move(error);
        }
        if (f->intField == &RowView::SrNo) partly->srNoFailed = true;
      }
    }
    if (!ok) {
      switch (f->kind) {
        case Kind::Int:
          row.*(f->intField) = 0;
          break;
        case Kind::Text:
          row.*(f->textField) = {};
          break;
        case Kind::Time:
          row.*(f->timeField) = DateTime{};
          break;
      }
    }
  }
  if (reader.malformed()) return fail("error decoding document: malformed BSON");
  return {};
}

// The _id of `doc` as libbson writes it in relaxed extended JSON (2, "a", { "$oid" : "..." });
// "" without one.
std::string idJson(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, "_id")) return "";
  bson_t one = BSON_INITIALIZER;
  bson_append_iter(&one, "_id", 3, &it);
  size_t length = 0;
  char* json = bson_as_relaxed_extended_json(&one, &length);
  bson_destroy(&one);
  if (json == nullptr) return "";
  std::string_view text(json, length);
  // libbson writes { "_id" : VALUE }.
  constexpr std::string_view kHead = "{ \"_id\" : ", kTail = " }";
  if (text.starts_with(kHead) && text.ends_with(kTail)) {
    text = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  }
  std::string out(text);
  bson_free(json);
  return out;
}

}  // namespace

Result<void> decodeRow(const bson_t& doc, RowView& row) {
  return decodeFields(doc, row, nullptr);
}

Result<bool> decodeRowPartly(const bson_t& doc, RowView& row, RowFailure& failure) {
  failure.key.clear();
  failure.error.clear();
  failure.id.clear();
  failure.srNoFailed = false;
  if (auto r = decodeFields(doc, row, &failure); !r) return std::unexpected(r.error());
  if (failure.error.empty()) return true;
  failure.id = idJson(doc);
  return false;
}

Result<void> decodeRow(const bson_t& doc, RowDoc& row) {
  RowView view;
  if (auto r = decodeRow(doc, view); !r) {
    // The row is reset however the document fails.
    row = RowDoc{};
    return r;
  }
  copyRow(view, row);
  return {};
}

size_t rowJsonBound(const RowView& row) {
  // Texts are the part of the bound that depends on the row.
  constexpr auto valueBound = [](const auto& value) -> size_t {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
      return json::stringBound(value.size());
    } else {
      return 0;
    }
  };
  size_t n = kFixedBytes;
#define MONITOR_ROW_BOUND(kind, name, key) n += valueBound(row.name);
  MONITOR_ROW_FIELDS(MONITOR_ROW_BOUND)
#undef MONITOR_ROW_BOUND
  return n;
}

Result<void> appendRowJson(std::string& out, const RowView& row) {
  const size_t mark = out.size();
  std::string_view badKey;
  out.resize_and_overwrite(mark + rowJsonBound(row), [&](char* data, size_t) {
    char* end = writeRowJson(data + mark, row, badKey);
    return end == nullptr ? mark : static_cast<size_t>(end - data);
  });
  if (badKey.empty()) return {};
  return fail(
      fmt::format("row srNo={}: {} lies outside the years 0 to 9999 and has no RFC 3339 form",
                  row.SrNo, badKey));
}

Result<void> appendRowJson(std::string& out, const RowDoc& row) {
  return appendRowJson(out, RowView(row));
}

namespace {

// Every document of `collection` (database "vorn"), sorted by srNo ascending, to `onDoc`.
Result<void> eachRowDocument(Pool* pool, const RequestContext& ctx, const std::string& collection,
                             const DocumentSink& onDoc) {
  bson_t filter = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(&opts, "sort", &sort);
  BSON_APPEND_INT32(&sort, row_key::SrNo, 1);
  bson_append_document_end(&opts, &sort);
  BsonPtr filterOwner(&filter), optsOwner(&opts);
  return findEach(pool, kDatabase, collection, filter, opts, ctx, onDoc);
}

}  // namespace

Result<void> fetchRows(Pool* pool, const RequestContext& ctx, const std::string& collection,
                       const RowSink& sink) {
  RowView row;
  return eachRowDocument(pool, ctx, collection, [&](const bson_t& doc) -> Result<void> {
    if (auto r = decodeRow(doc, row); !r) return r;
    return sink(row);
  });
}

Result<void> fetchRowsPartly(Pool* pool, const RequestContext& ctx, const std::string& collection,
                             const PartialRowSink& sink) {
  RowView row;
  RowFailure failure;
  return eachRowDocument(pool, ctx, collection, [&](const bson_t& doc) -> Result<void> {
    auto whole = decodeRowPartly(doc, row, failure);
    if (!whole) return std::unexpected(whole.error());
    return sink(row, *whole ? nullptr : &failure);
  });
}

}  // namespace monitor
