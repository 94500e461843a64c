/*
 * Reads row documents from MongoDB in srNo order, decodes them and writes them as JSON. forEachRow
 * runs the query and passes a document through decodeRow into a RowView, which it hands to the
 * sink; fetchRows supplies a sink that copies into owned RowDoc values. A RowView's text points
 * into the document's bytes or into the view's own oidText, so it holds only until the next
 * document. decodeRow finds fields through the table kFields, and appendRowJson writes into room
 * measured beforehand by rowJsonBound.
 */
#include "rows.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "bson_reader.hpp"
#include "db.hpp"
#include "json.hpp"
#include "state.hpp"
#include "utf8.hpp"

namespace monitor {
namespace {

enum class Kind { Int, Text, Time };

// One target field of a row. Of the three member pointers the one that kind names is set and the
// others stay null, so code must switch on kind before it uses one.
struct Field {
  std::string_view key;
  Kind kind;
  int64_t RowView::*intField = nullptr;
  std::string_view RowView::*textField = nullptr;
  DateTime RowView::*timeField = nullptr;
  int slot = 0;  // a text field's row of RowView::oidText
};

constexpr Field intField(std::string_view key, int64_t RowView::*f) { return {key, Kind::Int, f}; }
constexpr Field textField(std::string_view key, std::string_view RowView::*f, int slot) {
  return {key, Kind::Text, nullptr, f, nullptr, slot};
}
constexpr Field timeField(std::string_view key, DateTime RowView::*f) {
  return {key, Kind::Time, nullptr, nullptr, f};
}

// exactField refers to these entries by index, so moving one means changing its number there. The
// slots 0 to 5 give the text fields separate rows of oidText; two fields with one slot would
// overwrite each other's ObjectId text.
const std::array<Field, 11> kFields = {
    intField("srNo", &RowView::SrNo),
    textField("firstName", &RowView::FirstName, 0),
    textField("lastName", &RowView::LastName, 1),
    textField("email", &RowView::Email, 2),
    textField("status", &RowView::Status, 3),
    textField("claimedBy", &RowView::ClaimedBy, 4),
    timeField("claimedAt", &RowView::ClaimedAt),
    timeField("doneAt", &RowView::DoneAt),
    intField("attempts", &RowView::Attempts),
    textField("error", &RowView::Error, 5),
    timeField("updatedAt", &RowView::UpdatedAt),
};

const Field* exactField(std::string_view key) {
  // By length first, then against the literal: this runs for every key of every row, and a
  // comparison with a literal compiles to a few loads.
  using namespace std::string_view_literals;
  auto is = [&](std::string_view name, size_t i) { return key == name ? &kFields[i] : nullptr; };
  // The characters tested below just choose one candidate; the lambda then compares the whole key.
  // "emxyz" is tried as email and fails.
  switch (key.size()) {
    case 4: return is("srNo"sv, 0);
    case 5: return key[0] == 'e' ? (key[1] == 'm' ? is("email"sv, 3) : is("error"sv, 9)) : nullptr;
    case 6: return key[0] == 's' ? is("status"sv, 4) : is("doneAt"sv, 7);
    case 8: return key[0] == 'l' ? is("lastName"sv, 2) : is("attempts"sv, 8);
    case 9:
      switch (key[0]) {
        case 'f': return is("firstName"sv, 1);
        case 'u': return is("updatedAt"sv, 10);
        case 'c': return key[7] == 'B' ? is("claimedBy"sv, 5) : is("claimedAt"sv, 6);
        default: return nullptr;
      }
    default: return nullptr;
  }
}

// Tries the key as stored, then in lower case. "Status" becomes "status" and matches, but "SRNO"
// becomes "srno", which differs from "srNo": the second try can match just the keys without
// capitals, which are email, status, attempts and error.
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
    // The longest key has 9 characters, so one that overfills the buffer cannot match.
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

// The decoders below return false when the value cannot fill the field; `whyNot` then words the
// reason. Failures are rare, so the reason is only made when one happens.
bool decodeInt(const BsonElement& e, int64_t& out) {
  switch (e.type) {
    case BSON_TYPE_INT32: out = e.int32(); return true;
    case BSON_TYPE_INT64: out = e.int64(); return true;
    case BSON_TYPE_BOOL: out = e.boolean() ? 1 : 0; return true;
    case BSON_TYPE_DOUBLE: {
      // The test is written as "not in range" so that NaN, which fails both comparisons, is
      // refused too. It comes before the cast, which is undefined for a double outside int64_t.
      // 3.0 gives 3; 3.5 differs from its trunc and is refused.
      double d = e.dbl();
      // -2^63 is representable; 2^63 and beyond (and NaN) are not.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
        return false;
      }
      out = static_cast<int64_t>(d);
      return true;
    }
    default: return false;
  }
}

// Gives a view, not a copy: of the element's own bytes for strings and binary data, or of hexText
// for an ObjectId, which is stored as 12 raw bytes. hexText must therefore live as long as out is
// used.
bool decodeText(const BsonElement& e, std::string_view& out, char (&hexText)[24]) {
  switch (e.type) {
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: out = e.text(); return true;
    case BSON_TYPE_OID: {
      static constexpr char hex[] = "0123456789abcdef";
      for (int i = 0; i < 12; ++i) {
        // The high four bits come first: byte 0x5f gives '5', 'f', and 12 bytes fill the 24
        // characters, with no terminating null.
        hexText[2 * i] = hex[e.value[i] >> 4];
        hexText[2 * i + 1] = hex[e.value[i] & 15];
      }
      out = std::string_view(hexText, 24);
      return true;
    }
    case BSON_TYPE_BINARY: {
      // A BSON binary value is a 4-byte length, the subtype byte at offset 4, then the data from
      // offset 5.
      const uint8_t subtype = e.value[4];
      if (subtype == BSON_SUBTYPE_BINARY) {
        out = std::string_view(reinterpret_cast<const char*>(e.value + 5), e.size - 5);
        return true;
      }
      if (subtype == BSON_SUBTYPE_BINARY_DEPRECATED) {  // the old form repeats the length inside
        // The second 4-byte length moves the data to offset 9.
        out = std::string_view(reinterpret_cast<const char*>(e.value + 9), e.size - 9);
        return true;
      }
      return false;
    }
    default: return false;
  }
}

bool decodeTime(const BsonElement& e, DateTime& out) {
  switch (e.type) {
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_INT64: out = DateTime::fromUnixMillis(e.int64()); return true;
    // Whole seconds are kept and the increment is dropped. The cast to uint32_t keeps seconds from
    // 2^31 up from counting as negative.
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
    default: return false;
  }
}

// Called on an element its decoder has just refused, and relies on that: a double within range can
// then only have failed for its fraction, and a binary for its subtype. A change to what a decoder
// accepts needs a matching change here.
std::string whyNot(const BsonElement& e, Kind kind) {
  if (kind == Kind::Int && e.type == BSON_TYPE_DOUBLE) {
    const double d = e.dbl();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return fmt::format("cannot decode double {} into a 64-bit integer: out of range", d);
    }
    return fmt::format("cannot decode double {} into a 64-bit integer: it has a fraction", d);
  }
  if (kind == Kind::Text && e.type == BSON_TYPE_BINARY) {
    return fmt::format("cannot decode binary of subtype {} into text", static_cast<int>(e.value[4]));
  }
  if (kind == Kind::Time && e.type == BSON_TYPE_UTF8) {
    std::string_view text = e.text();
    if (text.size() > 40) text = text.substr(0, 40);
    return fmt::format("cannot decode string \"{}\" into a date-time: not an RFC 3339 time", text);
  }
  return cannot(e.type, kind);
}

// The keys and punctuation of a row's JSON object around its values.
constexpr std::string_view kSrNo = "{\"srNo\":";
constexpr std::string_view kFirstName = ",\"firstName\":";
constexpr std::string_view kLastName = ",\"lastName\":";
constexpr std::string_view kEmail = ",\"email\":";
constexpr std::string_view kStatus = ",\"status\":";
constexpr std::string_view kClaimedBy = ",\"claimedBy\":";
// The quotes around date-times belong to these pieces: kClaimedAt opens the first, kDoneAt closes
// it and opens the next, and kEnd closes the last.
constexpr std::string_view kClaimedAt = ",\"claimedAt\":\"";
constexpr std::string_view kDoneAt = "\",\"doneAt\":\"";
constexpr std::string_view kAttempts = "\",\"attempts\":";
constexpr std::string_view kError = ",\"error\":";
constexpr std::string_view kUpdatedAt = ",\"updatedAt\":\"";
constexpr std::string_view kEnd = "\"}";
// Must count every piece that writeRowJson puts down; one left out makes the buffer too small for
// it.
constexpr size_t kFixedBytes = kSrNo.size() + kFirstName.size() + kLastName.size() + kEmail.size() +
                               kStatus.size() + kClaimedBy.size() + kClaimedAt.size() +
                               kDoneAt.size() + kAttempts.size() + kError.size() +
                               kUpdatedAt.size() + kEnd.size();
constexpr size_t kIntMaxBytes = 20;  // "-9223372036854775808"

// Returns the place after the copied text, for the next piece. There is no bounds check: the room
// comes from rowJsonBound.
char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// With 20 bytes of room no int64_t can fail to convert, so the error code is not looked at.
char* putInt(char* p, int64_t v) { return std::to_chars(p, p + kIntMaxBytes, v).ptr; }

// Writes the row's JSON object at `p` (room for rowJsonBound bytes). Returns the end, or nullptr
// with `badKey` set when a date-time has no RFC 3339 form.
char* writeRowJson(char* p, const RowView& row, std::string_view& badKey) {
  p = put(p, kSrNo);
  p = putInt(p, row.SrNo);
  p = put(p, kFirstName);
  p = json::writeString(p, row.FirstName);
  p = put(p, kLastName);
  p = json::writeString(p, row.LastName);
  p = put(p, kEmail);
  p = json::writeString(p, row.Email);
  p = put(p, kStatus);
  p = json::writeString(p, row.Status);
  p = put(p, kClaimedBy);
  p = json::writeString(p, row.ClaimedBy);
  p = put(p, kClaimedAt);
  // A null return has overwritten p, so the partial object is given up; appendRowJson cuts it off.
  // badKey points to a literal and stays valid after the return.
  if ((p = writeRfc3339(p, row.ClaimedAt)) == nullptr) {
    badKey = "claimedAt";
    return nullptr;
  }
  p = put(p, kDoneAt);
  if ((p = writeRfc3339(p, row.DoneAt)) == nullptr) {
    badKey = "doneAt";
    return nullptr;
  }
  p = put(p, kAttempts);
  p = putInt(p, row.Attempts);
  p = put(p, kError);
  p = json::writeString(p, row.Error);
  p = put(p, kUpdatedAt);
  if ((p = writeRfc3339(p, row.UpdatedAt)) == nullptr) {
    badKey = "updatedAt";
    return nullptr;
  }
  return put(p, kEnd);
}

void copyRow(const RowView& from, RowDoc& to) {
  to.SrNo = from.SrNo;
  to.FirstName.assign(from.FirstName);
  to.LastName.assign(from.LastName);
  to.Email.assign(from.Email);
  to.Status.assign(from.Status);
  to.ClaimedBy.assign(from.ClaimedBy);
  to.ClaimedAt = from.ClaimedAt;
  to.DoneAt = from.DoneAt;
  to.Attempts = from.Attempts;
  to.Error.assign(from.Error);
  to.UpdatedAt = from.UpdatedAt;
}

}  // namespace

// Makes a view of a row that owns its text: the row must outlive the view, and its strings must
// not change meanwhile.
RowView::RowView(const RowDoc& row)
    : SrNo(row.SrNo),
      FirstName(row.FirstName),
      LastName(row.LastName),
      Email(row.Email),
      Status(row.Status),
      ClaimedBy(row.ClaimedBy),
      ClaimedAt(row.ClaimedAt),
      DoneAt(row.DoneAt),
      Attempts(row.Attempts),
      Error(row.Error),
      UpdatedAt(row.UpdatedAt) {}

Result<void> decodeRow(const bson_t& doc, RowView& row) {
  // forEachRow uses one view for document after document; without this reset a field missing from
  // a document would show the previous one's value.
  row.SrNo = 0;
  row.FirstName = {};
  row.LastName = {};
  row.Email = {};
  row.Status = {};
  row.ClaimedBy = {};
  row.ClaimedAt = DateTime{};
  row.DoneAt = DateTime{};
  row.Attempts = 0;
  row.Error = {};
  row.UpdatedAt = DateTime{};

  BsonReader reader(bson_get_data(&doc), doc.len);
  BsonElement e;
  while (reader.next(e)) {
    const Field* f = findField(e.key);
    // Keys without a field, such as _id, are skipped. A key that occurs twice sets its field
    // twice, and the last one stays.
    if (f == nullptr) continue;
    if (e.type == BSON_TYPE_NULL || e.type == BSON_TYPE_UNDEFINED) {
      // A null or undefined value stands for "not set": the field takes its zero value.
      switch (f->kind) {
        case Kind::Int: row.*(f->intField) = 0; break;
        case Kind::Text: row.*(f->textField) = {}; break;
        case Kind::Time: row.*(f->timeField) = DateTime{}; break;
      }
      continue;
    }
    bool ok = false;
    switch (f->kind) {
      case Kind::Int: ok = decodeInt(e, row.*(f->intField)); break;
      // The field's slot picks its own 24 characters in the view, which live as long as the view.
      case Kind::Text: ok = decodeText(e, row.*(f->textField), row.oidText[f->slot]); break;
      case Kind::Time: ok = decodeTime(e, row.*(f->timeField)); break;
    }
    // The key named is the field's own, whatever spelling the document stored.
    if (!ok) return fail(fmt::format("error decoding key {}: {}", f->key, whyNot(e, f->kind)));
  }
  // The loop ends the same way for a finished document and a broken one, so this check tells them
  // apart; the row may be half filled by then.
  if (reader.malformed()) return fail("error decoding document: malformed BSON");
  return {};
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
  using json::stringBound;
  // An upper bound, not the exact size: fixed pieces plus the longest form of two integers, three
  // date-times and six strings. A new field must be added here as well as in writeRowJson.
  return kFixedBytes + 2 * kIntMaxBytes + 3 * kRfc3339MaxBytes + stringBound(row.FirstName.size()) +
         stringBound(row.LastName.size()) + stringBound(row.Email.size()) + stringBound(row.Status.size()) +
         stringBound(row.ClaimedBy.size()) + stringBound(row.Error.size());
}

Result<void> appendRowJson(std::string& out, const RowView& row) {
  const size_t mark = out.size();
  std::string_view badKey;
  // Writes straight into the string's storage without filling it with zeros first. The text before
  // mark is kept, and the value returned becomes the length: on failure that is mark, which leaves
  // out with its old content.
  out.resize_and_overwrite(mark + rowJsonBound(row), [&](char* data, size_t) {
    char* end = writeRowJson(data + mark, row, badKey);
    return end == nullptr ? mark : static_cast<size_t>(end - data);
  });
  if (badKey.empty()) return {};
  return fail(fmt::format("row srNo={}: {} lies outside the years 0 to 9999 and has no RFC 3339 form",
                          row.SrNo, badKey));
}

Result<void> appendRowJson(std::string& out, const RowDoc& row) {
  return appendRowJson(out, RowView(row));
}

Result<void> forEachRow(const RequestContext& ctx, const std::string& collection,
                        const RowSink& sink) {
  // The empty filter matches the whole collection; opts becomes {"sort": {"srNo": 1}}, which is
  // ascending.
  bson_t filter = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(&opts, "sort", &sort);
  BSON_APPEND_INT32(&sort, "srNo", 1);
  bson_append_document_end(&opts, &sort);
  // Both bson_t values may grow onto the heap, so owners release them on every way out, errors
  // included.
  BsonPtr filterOwner(&filter), optsOwner(&opts);
  // One view for the whole query: the sink must copy what it wants to keep past its return.
  RowView row;
  return findEach(dbClient, kDatabase, collection, filter, opts, ctx,
                  [&](const bson_t& doc) -> Result<void> {
                    if (auto r = decodeRow(doc, row); !r) return r;
                    return sink(row);
                  });
}

Result<std::vector<RowDoc>> fetchRows(const RequestContext& ctx) {
  std::vector<RowDoc> rows;
  auto r = forEachRow(ctx, activeColl(), [&](const RowView& row) -> Result<void> {
    copyRow(row, rows.emplace_back());
    return {};
  });
  // Rows gathered before a failure are dropped; the caller gets the error alone.
  if (!r) return std::unexpected(r.error());
  return rows;
}

}  // namespace monitor
