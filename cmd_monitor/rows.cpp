#include "rows.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>

#include "bson_reader.hpp"
#include "db.hpp"
#include "json.hpp"
#include "state.hpp"

namespace monitor {
namespace {

enum class Kind { Int, Text, Time };

struct Field {
  std::string_view key;
  Kind kind;
  int64_t RowDoc::*intField = nullptr;
  std::string RowDoc::*textField = nullptr;
  DateTime RowDoc::*timeField = nullptr;
};

constexpr Field intField(std::string_view key, int64_t RowDoc::*f) { return {key, Kind::Int, f}; }
constexpr Field textField(std::string_view key, std::string RowDoc::*f) {
  return {key, Kind::Text, nullptr, f};
}
constexpr Field timeField(std::string_view key, DateTime RowDoc::*f) {
  return {key, Kind::Time, nullptr, nullptr, f};
}

const std::array<Field, 11> kFields = {
    intField("srNo", &RowDoc::SrNo),
    textField("firstName", &RowDoc::FirstName),
    textField("lastName", &RowDoc::LastName),
    textField("email", &RowDoc::Email),
    textField("status", &RowDoc::Status),
    textField("claimedBy", &RowDoc::ClaimedBy),
    timeField("claimedAt", &RowDoc::ClaimedAt),
    timeField("doneAt", &RowDoc::DoneAt),
    intField("attempts", &RowDoc::Attempts),
    textField("error", &RowDoc::Error),
    timeField("updatedAt", &RowDoc::UpdatedAt),
};

const Field* exactField(std::string_view key) {
  // By length first: this runs for every key of every row.
  auto is = [&](size_t i) { return key == kFields[i].key ? &kFields[i] : nullptr; };
  switch (key.size()) {
    case 4: return is(0);
    case 5: return key[0] == 'e' ? (key[1] == 'm' ? is(3) : is(9)) : nullptr;
    case 6: return key[0] == 's' ? is(4) : is(7);
    case 8: return key[0] == 'l' ? is(2) : is(8);
    case 9:
      switch (key[0]) {
        case 'f': return is(1);
        case 'u': return is(10);
        case 'c': return key[7] == 'B' ? is(5) : is(6);
        default: return nullptr;
      }
    default: return nullptr;
  }
}

const Field* findField(std::string_view key) {
  if (const Field* f = exactField(key)) return f;
  // Fallback: the stored key in lower case. Only ASCII letters can lower-case onto our keys.
  char lower[16];
  if (key.size() > sizeof lower) return nullptr;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lowered(lower, key.size());
  for (const auto& f : kFields) {
    if (f.key == lowered) return &f;
  }
  return nullptr;
}

std::string_view kindName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "date-time";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regular expression";
    case BSON_TYPE_DBPOINTER: return "DBPointer";
    case BSON_TYPE_CODE: return "JavaScript code";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "JavaScript code with scope";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    case BSON_TYPE_MINKEY: return "min key";
    case BSON_TYPE_MAXKEY: return "max key";
    default: return "unknown BSON type";
  }
}

std::string_view wantedName(Kind k) {
  switch (k) {
    case Kind::Int: return "a 64-bit integer";
    case Kind::Text: return "text";
    case Kind::Time: return "a date-time";
  }
  return "";
}

std::string cannot(bson_type_t t, Kind k) {
  return fmt::format("cannot decode {} into {}", kindName(t), wantedName(k));
}

// The reason a value cannot fill the field, or empty when it did.
std::string decodeInt(const BsonElement& e, int64_t& out) {
  switch (e.type) {
    case BSON_TYPE_INT32: out = e.int32(); return {};
    case BSON_TYPE_INT64: out = e.int64(); return {};
    case BSON_TYPE_BOOL: out = e.boolean() ? 1 : 0; return {};
    case BSON_TYPE_DOUBLE: {
      double d = e.dbl();
      // -2^63 is representable; 2^63 and beyond (and NaN) are not.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return fmt::format("cannot decode double {} into a 64-bit integer: out of range", d);
      }
      if (std::trunc(d) != d) {
        return fmt::format("cannot decode double {} into a 64-bit integer: it has a fraction", d);
      }
      out = static_cast<int64_t>(d);
      return {};
    }
    default: return cannot(e.type, Kind::Int);
  }
}

std::string decodeText(const BsonElement& e, std::string& out) {
  switch (e.type) {
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      auto text = e.text();
      out.assign(text.data(), text.size());
      return {};
    }
    case BSON_TYPE_OID: {
      static constexpr char hex[] = "0123456789abcdef";
      out.resize(24);
      for (int i = 0; i < 12; ++i) {
        out[2 * i] = hex[e.value[i] >> 4];
        out[2 * i + 1] = hex[e.value[i] & 15];
      }
      return {};
    }
    case BSON_TYPE_BINARY: {
      const uint8_t subtype = e.value[4];
      if (subtype == BSON_SUBTYPE_BINARY) {
        out.assign(reinterpret_cast<const char*>(e.value + 5), e.size - 5);
        return {};
      }
      if (subtype == BSON_SUBTYPE_BINARY_DEPRECATED) {  // the old form repeats the length inside
        out.assign(reinterpret_cast<const char*>(e.value + 9), e.size - 9);
        return {};
      }
      return fmt::format("cannot decode binary of subtype {} into text", static_cast<int>(subtype));
    }
    default: return cannot(e.type, Kind::Text);
  }
}

std::string decodeTime(const BsonElement& e, DateTime& out) {
  switch (e.type) {
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_INT64: out = DateTime::fromUnixMillis(e.int64()); return {};
    case BSON_TYPE_TIMESTAMP: {
      // Increment first, then the seconds.
      out = DateTime{static_cast<uint32_t>(BsonElement::le32(e.value + 4)), 0};
      return {};
    }
    case BSON_TYPE_UTF8: {
      std::string_view text = e.text();
      if (auto t = parseRfc3339(text)) {
        out = *t;
        return {};
      }
      if (text.size() > 40) text = text.substr(0, 40);
      return fmt::format("cannot decode string \"{}\" into a date-time: not an RFC 3339 time", text);
    }
    default: return cannot(e.type, Kind::Time);
  }
}

}  // namespace

Result<void> decodeRow(const bson_t& doc, RowDoc& row) {
  row.SrNo = 0;
  row.FirstName.clear();
  row.LastName.clear();
  row.Email.clear();
  row.Status.clear();
  row.ClaimedBy.clear();
  row.ClaimedAt = DateTime{};
  row.DoneAt = DateTime{};
  row.Attempts = 0;
  row.Error.clear();
  row.UpdatedAt = DateTime{};

  BsonReader reader(bson_get_data(&doc), doc.len);
  BsonElement e;
  while (reader.next(e)) {
    const Field* f = findField(e.key);
    if (f == nullptr) continue;
    if (e.type == BSON_TYPE_NULL || e.type == BSON_TYPE_UNDEFINED) {
      // A null or undefined value stands for "not set": the field takes its zero value.
      switch (f->kind) {
        case Kind::Int: row.*(f->intField) = 0; break;
        case Kind::Text: (row.*(f->textField)).clear(); break;
        case Kind::Time: row.*(f->timeField) = DateTime{}; break;
      }
      continue;
    }
    std::string reason;
    switch (f->kind) {
      case Kind::Int: reason = decodeInt(e, row.*(f->intField)); break;
      case Kind::Text: reason = decodeText(e, row.*(f->textField)); break;
      case Kind::Time: reason = decodeTime(e, row.*(f->timeField)); break;
    }
    if (!reason.empty()) return fail(fmt::format("error decoding key {}: {}", e.key, reason));
  }
  if (reader.malformed()) return fail("error decoding document: malformed BSON");
  return {};
}

Result<void> appendRowJson(std::string& out, const RowDoc& row) {
  const size_t mark = out.size();
  auto time = [&](std::string_view key, DateTime t) -> Result<void> {
    json::appendKey(out, key);
    if (json::appendTime(out, t)) return {};
    out.resize(mark);
    return fail(fmt::format(
        "row srNo={}: {} lies outside the years 0 to 9999 and has no RFC 3339 form", row.SrNo, key));
  };
  out.append("{\"srNo\":");
  json::appendInt(out, row.SrNo);
  out.append(",\"firstName\":");
  json::appendString(out, row.FirstName);
  out.append(",\"lastName\":");
  json::appendString(out, row.LastName);
  out.append(",\"email\":");
  json::appendString(out, row.Email);
  out.append(",\"status\":");
  json::appendString(out, row.Status);
  out.append(",\"claimedBy\":");
  json::appendString(out, row.ClaimedBy);
  out.push_back(',');
  if (auto r = time("claimedAt", row.ClaimedAt); !r) return r;
  out.push_back(',');
  if (auto r = time("doneAt", row.DoneAt); !r) return r;
  out.append(",\"attempts\":");
  json::appendInt(out, row.Attempts);
  out.append(",\"error\":");
  json::appendString(out, row.Error);
  out.push_back(',');
  if (auto r = time("updatedAt", row.UpdatedAt); !r) return r;
  out.push_back('}');
  return {};
}

Result<void> forEachRow(const RequestContext& ctx, const std::string& collection,
                        const RowSink& sink) {
  bson_t filter = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(&opts, "sort", &sort);
  BSON_APPEND_INT32(&sort, "srNo", 1);
  bson_append_document_end(&opts, &sort);
  BsonPtr filterOwner(&filter), optsOwner(&opts);
  RowDoc row;
  return findEach(dbClient, kDatabase, collection, filter, opts, ctx,
                  [&](const bson_t& doc) -> Result<void> {
                    if (auto r = decodeRow(doc, row); !r) return r;
                    return sink(row);
                  });
}

Result<std::vector<RowDoc>> fetchRows(const RequestContext& ctx) {
  std::vector<RowDoc> rows;
  auto r = forEachRow(ctx, activeColl(), [&](const RowDoc& row) -> Result<void> {
    rows.push_back(row);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return rows;
}

}  // namespace monitor
