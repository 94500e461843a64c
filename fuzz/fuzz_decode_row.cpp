// Row decoding from arbitrary bytes. Every input is tried twice: as it is (most are refused by
// bson_init_static or end as a decoding error), and with its length header and terminator set
// so that libbson takes it and decodeRow meets the bytes inside. Any failure must be an error
// value. The monitor walks the document with its own reader; a reference decoder here walks it
// with libbson's iterator, and where both succeed they must give the same row, and the monitor
// may not accept a document that libbson finds malformed. A decoded row must encode as strict
// JSON, its times must survive RFC 3339 and back, and the row built again as BSON must decode to
// the same row. Decoding what can be decoded agrees with decodeRow.

#include <bson/bson.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.hpp"
#include "fuzz_support.hpp"
#include "store/rows.hpp"

namespace {

// The rules of decodeRow, applied through libbson's iterator. Nothing when the document is
// malformed to libbson or a value does not fit its field (the reference does not word errors).
struct Reference {
  enum { Ok, KeyError, Malformed } outcome = Ok;
  monitor::RowDoc row;
};

Reference referenceDecode(const bson_t& doc) {
  static const std::vector<std::string_view> keys = {"srNo",     "firstName", "lastName",  "email",
                                                     "status",   "claimedBy", "claimedAt", "doneAt",
                                                     "attempts", "error",     "updatedAt"};
  Reference ref;
  monitor::RowDoc& row = ref.row;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) {
    ref.outcome = Reference::Malformed;
    return ref;
  }
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    int field = -1;
    for (size_t i = 0; i < keys.size() && field < 0; ++i) {
      if (key == keys[i]) field = static_cast<int>(i);
    }
    for (size_t i = 0; i < keys.size() && field < 0; ++i) {
      bool same = key.size() == keys[i].size();
      for (size_t k = 0; same && k < key.size(); ++k) {
        const char c =
            key[k] >= 'A' && key[k] <= 'Z' ? static_cast<char>(key[k] - 'A' + 'a') : key[k];
        same = c == keys[i][k];
      }
      if (same) field = static_cast<int>(i);
    }
    if (field < 0) continue;
    int64_t* ints[] = {&row.SrNo, nullptr, nullptr,       nullptr, nullptr, nullptr,
                       nullptr,   nullptr, &row.Attempts, nullptr, nullptr};
    std::string* texts[] = {nullptr,     &row.FirstName, &row.LastName, &row.Email,
                            &row.Status, &row.ClaimedBy, nullptr,       nullptr,
                            nullptr,     &row.Error,     nullptr};
    monitor::DateTime* times[] = {nullptr, nullptr, nullptr,        nullptr,
                                  nullptr, nullptr, &row.ClaimedAt, &row.DoneAt,
                                  nullptr, nullptr, &row.UpdatedAt};
    const bson_type_t type = bson_iter_type(&it);
    bool ok = true;
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
      if (ints[field]) *ints[field] = 0;
      if (texts[field]) texts[field]->clear();
      if (times[field]) *times[field] = monitor::DateTime{};
    } else if (ints[field]) {
      if (type == BSON_TYPE_INT32) {
        *ints[field] = bson_iter_int32(&it);
      } else if (type == BSON_TYPE_INT64) {
        *ints[field] = bson_iter_int64(&it);
      } else if (type == BSON_TYPE_BOOL) {
        *ints[field] = bson_iter_bool(&it) ? 1 : 0;
      } else if (type == BSON_TYPE_DOUBLE) {
        const double d = bson_iter_double(&it);
        ok = d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d;
        if (ok) *ints[field] = static_cast<int64_t>(d);
      } else {
        ok = false;
      }
    } else if (texts[field]) {
      uint32_t len = 0;
      if (type == BSON_TYPE_UTF8) {
        const char* t = bson_iter_utf8(&it, &len);
        texts[field]->assign(t, len);
      } else if (type == BSON_TYPE_SYMBOL) {
        const char* t = bson_iter_symbol(&it, &len);
        texts[field]->assign(t, len);
      } else if (type == BSON_TYPE_OID) {
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&it), hex);
        texts[field]->assign(hex, 24);
      } else if (type == BSON_TYPE_BINARY) {
        bson_subtype_t subtype;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        ok = (subtype == BSON_SUBTYPE_BINARY || subtype == BSON_SUBTYPE_BINARY_DEPRECATED) &&
             data != nullptr;
        if (ok) texts[field]->assign(reinterpret_cast<const char*>(data), len);
      } else {
        ok = false;
      }
    } else {
      if (type == BSON_TYPE_DATE_TIME) {
        *times[field] = monitor::DateTime::fromUnixMillis(bson_iter_date_time(&it));
      } else if (type == BSON_TYPE_INT64) {
        *times[field] = monitor::DateTime::fromUnixMillis(bson_iter_int64(&it));
      } else if (type == BSON_TYPE_TIMESTAMP) {
        uint32_t seconds = 0, increment = 0;
        bson_iter_timestamp(&it, &seconds, &increment);
        *times[field] = monitor::DateTime{seconds, 0};
      } else if (type == BSON_TYPE_UTF8) {
        uint32_t len = 0;
        const char* t = bson_iter_utf8(&it, &len);
        auto parsed = monitor::parseRfc3339(std::string_view(t, len));
        ok = parsed.has_value();
        if (ok) *times[field] = *parsed;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      ref.outcome = Reference::KeyError;
      return ref;
    }
  }
  // bson_iter_next stops early, leaving err_off set, at a value that runs past the document.
  if (it.err_off != 0) ref.outcome = Reference::Malformed;
  return ref;
}

void checkTime(monitor::DateTime t) {
  FUZZ_CHECK(t.nanos >= 0 && t.nanos < 1'000'000'000, std::to_string(t.nanos));
  std::string text;
  if (!monitor::appendRfc3339(text, t)) return;
  const auto back = monitor::parseRfc3339(text);
  FUZZ_CHECK(back && *back == t, text);
}

void appendText(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void appendTime(bson_t* doc, const char* key, monitor::DateTime t) {
  std::string text;
  if (!monitor::appendRfc3339(text, t)) return;
  appendText(doc, key, text);
}

void checkRow(const monitor::RowDoc& row) {
  checkTime(row.ClaimedAt);
  checkTime(row.DoneAt);
  checkTime(row.UpdatedAt);

  std::string out = "[";
  auto encoded = monitor::appendRowJson(out, row);
  if (!encoded) {
    FUZZ_CHECK(out == "[", out);
    FUZZ_CHECK(encoded.error().message.starts_with("row srNo=" + std::to_string(row.SrNo) + ": "),
               encoded.error().message);
    return;
  }
  out.push_back(']');
  FUZZ_CHECK(fuzz::isJsonDocument(out), out);

  // The row as the database would hold it, times as RFC 3339 text, decodes to the same row.
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_INT64(&doc, "srNo", row.SrNo);
  appendText(&doc, "firstName", row.FirstName);
  appendText(&doc, "lastName", row.LastName);
  appendText(&doc, "email", row.Email);
  appendText(&doc, "status", row.Status);
  appendText(&doc, "claimedBy", row.ClaimedBy);
  appendTime(&doc, "claimedAt", row.ClaimedAt);
  appendTime(&doc, "doneAt", row.DoneAt);
  BSON_APPEND_INT64(&doc, "attempts", row.Attempts);
  appendText(&doc, "error", row.Error);
  appendTime(&doc, "updatedAt", row.UpdatedAt);
  monitor::RowDoc again;
  auto decoded = monitor::decodeRow(doc, again);
  bson_destroy(&doc);
  FUZZ_CHECK(decoded.has_value(), decoded ? "" : decoded.error().message);
  FUZZ_CHECK(again == row, out);
}

// Decoding what can be decoded agrees with decodeRow: the same row when it decodes whole, the
// same first error when a field fails (or the same malformed document, found later).
void checkPartly(const bson_t& doc, const monitor::Result<void>& strict,
                 const monitor::RowDoc& strictRow) {
  monitor::RowView view;
  monitor::RowFailure failure;
  auto partly = monitor::decodeRowPartly(doc, view, failure);
  if (strict) {
    FUZZ_CHECK(partly && *partly, partly ? failure.error : partly.error().message);
    const monitor::RowDoc copy{view.SrNo,
                               std::string(view.FirstName),
                               std::string(view.LastName),
                               std::string(view.Email),
                               std::string(view.Status),
                               std::string(view.ClaimedBy),
                               view.ClaimedAt,
                               view.DoneAt,
                               view.Attempts,
                               std::string(view.Error),
                               view.UpdatedAt};
    FUZZ_CHECK(copy == strictRow, "decoded whole, another row");
    return;
  }
  const std::string& error = strict.error().message;
  if (!partly) {
    FUZZ_CHECK(partly.error().message == "error decoding document: malformed BSON",
               partly.error().message);
    return;
  }
  FUZZ_CHECK(!*partly && failure.error == error, failure.error + " / " + error);
  FUZZ_CHECK(error.starts_with("error decoding key " + failure.key + ": "), failure.key);
}

void decodeBytes(const uint8_t* data, size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return;
  monitor::RowDoc row;
  row.FirstName = "left over from an earlier row";
  row.SrNo = 99;
  auto r = monitor::decodeRow(doc, row);
  const Reference ref = referenceDecode(doc);
  checkPartly(doc, r, row);
  if (!r) {
    FUZZ_CHECK(r.error().message.starts_with("error decoding "), r.error().message);
    // A value of the wrong kind is refused alike; the monitor's reader may be stricter than
    // libbson's iterator about a malformed document, never laxer.
    if (r.error().message.starts_with("error decoding key ")) {
      FUZZ_CHECK(ref.outcome == Reference::KeyError, r.error().message);
    }
    return;
  }
  FUZZ_CHECK(ref.outcome == Reference::Ok, "the monitor accepted a document libbson refuses");
  FUZZ_CHECK(ref.row == row, "the monitor and libbson decode different rows");
  checkRow(row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decodeBytes(data, size);

  // The same bytes framed as a document: length header over the first four, a final NUL.
  std::vector<uint8_t> framed(data, data + size);
  if (framed.size() < 5) framed.resize(5, 0);
  const uint32_t length = static_cast<uint32_t>(framed.size());
  const uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 24)};
  std::memcpy(framed.data(), header, 4);
  framed.back() = 0;
  decodeBytes(framed.data(), framed.size());
  return 0;
}
