/*
 * Feeds hand-built BSON documents to the row decoders and checks the decoded fields, the exact
 * error texts and the JSON written back out. Most decoding cases go through a table and
 * expectDecodes, which decodes the same bytes into an owning RowDoc and into a RowView and demands
 * that both agree. The RowView's texts can point into the document, so a test keeps the document
 * alive until it has finished reading the view. Later tests cover broken bytes, decoding that goes
 * on past failing fields, and the size, order and date limits of a row's JSON.
 */
#include "store/rows.hpp"

#include "base/facts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace monitor {
namespace {

// Owns one BSON document for the length of a scope. Copying is deleted because two copies would
// both call bson_destroy on the same buffer.
struct Doc {
  // Starts as a valid empty document held inside the struct; appending may move it to the heap,
  // which is why the destructor must call bson_destroy.
  bson_t b = BSON_INITIALIZER;
  Doc() = default;
  Doc(const Doc&) = delete;
  ~Doc() { bson_destroy(&b); }
};

using Builder = void (*)(bson_t*);

// One row of a decoding table. An empty error means that decoding must succeed, and then check
// must be callable; a case that expects an error may pass nullptr, since expectDecodes returns
// before it reaches check.
struct Case {
  std::string name;
  // A plain function pointer, so a builder lambda cannot capture anything; values such as an
  // ObjectId are made inside its body.
  Builder build;
  // Either the expected error, or a check on the decoded row.
  std::string error;
  std::function<void(const RowDoc&)> check;
};

// Turns the views into owned strings so that one comparison with a RowDoc covers the whole row.
// The values are given by position and must follow the order of RowDoc's fields: swapping two
// texts here would still compile. Call it while the document behind the view still exists.
RowDoc copyOf(const RowView& v) {
  return RowDoc{v.SrNo,
                std::string(v.FirstName),
                std::string(v.LastName),
                std::string(v.Email),
                std::string(v.Status),
                std::string(v.ClaimedBy),
                v.ClaimedAt,
                v.DoneAt,
                v.Attempts,
                std::string(v.Error),
                v.UpdatedAt};
}

// Each case is decoded both ways, into a RowDoc and into views: same row, same error.
void expectDecodes(const Case& c) {
  SCOPED_TRACE(c.name);
  Doc d;
  c.build(&d.b);
  RowDoc row;
  // Both targets start dirty to show that decoding resets what the document does not mention. In
  // the case "missing fields keep zero values" this text would otherwise survive and make the row
  // differ from RowDoc{}.
  row.Email = "left over from an earlier row";
  auto r = decodeRow(d.b, row);
  RowView view;
  view.Email = "left over from an earlier row";
  auto viewed = decodeRow(d.b, view);
  // Agreement is asserted first, so that below viewed.error() is read only when both decodes
  // failed. An ASSERT leaves just this function, and the caller's loop goes on with its next case.
  ASSERT_EQ(viewed.has_value(), r.has_value());
  if (!c.error.empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(viewed.error().message, c.error);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  c.check(row);
  // Runs while d is still in scope, since the view's texts may lie in its bytes.
  EXPECT_EQ(copyOf(view), row);
}

// Integer fields take int32, int64, booleans and doubles that hold a whole number within range;
// text is refused even when it spells a number, as "7" does.
TEST(DecodeRow, IntegerKinds) {
  // The double limits are uneven: -9223372036854775808.0 is exactly INT64_MIN and is accepted,
  // while 9223372036854775808.0 is one more than INT64_MAX and is out of range. NaN is reported as
  // out of range, not as having a fraction.
  const std::vector<Case> cases = {
      {"int32", [](bson_t* b) { BSON_APPEND_INT32(b, "srNo", 42); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.SrNo, 42); }},
      {"int64", [](bson_t* b) { BSON_APPEND_INT64(b, "srNo", 1LL << 40); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.SrNo, 1LL << 40); }},
      {"whole double", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "attempts", 3.0); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.Attempts, 3); }},
      {"negative whole double",
       [](bson_t* b) { BSON_APPEND_DOUBLE(b, "srNo", -9223372036854775808.0); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.SrNo, INT64_MIN); }},
      {"bool true", [](bson_t* b) { BSON_APPEND_BOOL(b, "attempts", true); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.Attempts, 1); }},
      {"bool false", [](bson_t* b) { BSON_APPEND_BOOL(b, "attempts", false); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.Attempts, 0); }},
      {"text srNo", [](bson_t* b) { BSON_APPEND_UTF8(b, "srNo", "7"); },
       "error decoding key srNo: cannot decode string into a 64-bit integer", nullptr},
      {"fraction", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "srNo", 1.5); },
       "error decoding key srNo: cannot decode double 1.5 into a 64-bit integer: it has a fraction",
       nullptr},
      {"beyond 64 bits",
       [](bson_t* b) { BSON_APPEND_DOUBLE(b, "attempts", 9223372036854775808.0); },
       "error decoding key attempts: cannot decode double 9.223372036854776e+18 into a 64-bit "
       "integer: out of range",
       nullptr},
      {"NaN", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "attempts", std::nan("")); },
       "error decoding key attempts: cannot decode double nan into a 64-bit integer: out of range",
       nullptr},
      {"date where integer wanted", [](bson_t* b) { BSON_APPEND_DATE_TIME(b, "srNo", 5); },
       "error decoding key srNo: cannot decode date-time into a 64-bit integer", nullptr},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// Text fields take strings, symbols, ObjectIds and binaries of subtype 0 or 2. Numbers, documents
// and other binary subtypes fail with a message that names the kind found.
TEST(DecodeRow, TextKinds) {
  // In the NUL case the length 3 is passed both when appending and when building the expected
  // string; a length taken from the terminator would stop after "a" and lose the other two bytes.
  const std::vector<Case> cases = {
      {"string", [](bson_t* b) { BSON_APPEND_UTF8(b, "firstName", "Zo\xC3\xAB"); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.FirstName, "Zo\xC3\xAB"); }},
      {"string with NUL", [](bson_t* b) { bson_append_utf8(b, "lastName", -1, "a\0b", 3); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.LastName, std::string("a\0b", 3)); }},
      {"symbol", [](bson_t* b) { bson_append_symbol(b, "status", -1, "done", -1); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.Status, "done"); }},
      {"ObjectId",
       [](bson_t* b) {
         bson_oid_t oid;
         // Given in capitals, expected in lower case: the document stores twelve raw bytes, so the
         // decoder writes the hex text anew and the original spelling is gone.
         bson_oid_init_from_string(&oid, "5F1A2B3C4D5E6F7081920A0B");
         BSON_APPEND_OID(b, "claimedBy", &oid);
       },
       "", [](const RowDoc& r) { EXPECT_EQ(r.ClaimedBy, "5f1a2b3c4d5e6f7081920a0b"); }},
      {"binary subtype 0",
       [](bson_t* b) {
         BSON_APPEND_BINARY(b, "error", BSON_SUBTYPE_BINARY,
                            reinterpret_cast<const uint8_t*>("oops"), 4);
       },
       "", [](const RowDoc& r) { EXPECT_EQ(r.Error, "oops"); }},
      {"binary subtype 2",
       [](bson_t* b) {
         // Subtype 2 holds a second length in front of its data. The expected "a@b" shows that
         // those four bytes are left out of the text.
         BSON_APPEND_BINARY(b, "email", BSON_SUBTYPE_BINARY_DEPRECATED,
                            reinterpret_cast<const uint8_t*>("a@b"), 3);
       },
       "", [](const RowDoc& r) { EXPECT_EQ(r.Email, "a@b"); }},
      {"binary subtype 4",
       [](bson_t* b) {
         BSON_APPEND_BINARY(b, "email", BSON_SUBTYPE_UUID,
                            reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
       },
       "error decoding key email: cannot decode binary of subtype 4 into text", nullptr},
      {"int where text wanted", [](bson_t* b) { BSON_APPEND_INT32(b, "status", 1); },
       "error decoding key status: cannot decode 32-bit integer into text", nullptr},
      {"document where text wanted",
       [](bson_t* b) {
         bson_t child;
         // Between begin and end the child writes into the parent's buffer, so the parent must not
         // be appended to until the child has been ended.
         BSON_APPEND_DOCUMENT_BEGIN(b, "firstName", &child);
         bson_append_document_end(b, &child);
       },
       "error decoding key firstName: cannot decode embedded document into text", nullptr},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// Date fields take a date-time, an int64 of milliseconds, a timestamp or an RFC 3339 string. An
// int32 is refused, although an int64 is read as milliseconds.
TEST(DecodeRow, DateTimeKinds) {
  const std::vector<Case> cases = {
      {"date-time", [](bson_t* b) { BSON_APPEND_DATE_TIME(b, "claimedAt", 1792736594123); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.ClaimedAt, DateTime::fromUnixMillis(1792736594123)); }},
      {"int64 millis", [](bson_t* b) { BSON_APPEND_INT64(b, "doneAt", -1); }, "",
       [](const RowDoc& r) {
         // Rounding goes down, not towards zero: -1 ms becomes second -1 plus 999,000,000 ns,
         // which keeps the nanosecond part from being negative.
         EXPECT_EQ(r.DoneAt, (DateTime{-1, 999'000'000}));
       }},
      {"timestamp seconds", [](bson_t* b) { BSON_APPEND_TIMESTAMP(b, "updatedAt", 1792736594, 7); },
       "",
       [](const RowDoc& r) {
         // Only the timestamp's seconds are kept; its increment, 7 here, does not reach the
         // nanoseconds.
         EXPECT_EQ(r.UpdatedAt, (DateTime{1792736594, 0}));
       }},
      {"RFC 3339 string",
       [](bson_t* b) { BSON_APPEND_UTF8(b, "updatedAt", "2026-10-23T08:23:14.5+02:00"); }, "",
       [](const RowDoc& r) {
         // 08:23:14.5 at +02:00 is 06:23:14.5 UTC, so the offset is taken off the seconds and the
         // half second becomes 500,000,000 ns.
         EXPECT_EQ(r.UpdatedAt, (DateTime{1792736594, 500'000'000}));
       }},
      {"bad string", [](bson_t* b) { BSON_APPEND_UTF8(b, "doneAt", "yesterday"); },
       "error decoding key doneAt: cannot decode string \"yesterday\" into a date-time: not an RFC "
       "3339 time",
       nullptr},
      {"int32 where date wanted", [](bson_t* b) { BSON_APPEND_INT32(b, "claimedAt", 5); },
       "error decoding key claimedAt: cannot decode 32-bit integer into a date-time", nullptr},
      {"document where date wanted",
       [](bson_t* b) {
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(b, "doneAt", &child);
         BSON_APPEND_INT32(&child, "x", 1);
         bson_append_document_end(b, &child);
       },
       "error decoding key doneAt: cannot decode embedded document into a date-time", nullptr},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(DecodeRow, KeysNullsAndZeroValues) {
  const std::vector<Case> cases = {
      {"missing fields keep zero values", [](bson_t* b) { BSON_APPEND_INT32(b, "_id", 1); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r, RowDoc{}); }},
      {"lower-case fallback",
       [](bson_t* b) {
         // The fallback lower-cases the stored key and compares it with the field's key, so
         // "Status" and "EMAIL" reach status and email.
         BSON_APPEND_UTF8(b, "Status", "done");
         BSON_APPEND_UTF8(b, "EMAIL", "x@y");
       },
       "",
       [](const RowDoc& r) {
         EXPECT_EQ(r.Status, "done");
         EXPECT_EQ(r.Email, "x@y");
       }},
      {"camel keys do not fold",
       [](bson_t* b) {
         // The fallback cannot reach a field whose own key holds a capital: "SrNo" lower-cases to
         // "srno", which is not "srNo". The exact spelling is the only one that sets such a field.
         BSON_APPEND_INT32(b, "SrNo", 5);
         BSON_APPEND_INT32(b, "srno", 6);
         BSON_APPEND_UTF8(b, "FirstName", "x");
       },
       "",
       [](const RowDoc& r) {
         EXPECT_EQ(r.SrNo, 0);
         EXPECT_EQ(r.FirstName, "");
       }},
      {"later repeated key wins",
       [](bson_t* b) {
         // Order in the document decides, not how well a key matches: the folded "Status" comes
         // later and replaces the exact "status".
         BSON_APPEND_UTF8(b, "status", "pending");
         BSON_APPEND_UTF8(b, "Status", "failed");
         BSON_APPEND_INT32(b, "srNo", 1);
         BSON_APPEND_INT32(b, "srNo", 2);
       },
       "",
       [](const RowDoc& r) {
         EXPECT_EQ(r.Status, "failed");
         EXPECT_EQ(r.SrNo, 2);
       }},
      {"null and undefined are unset",
       [](bson_t* b) {
         // The null follows a real value on purpose: it must clear "boom", not merely be passed
         // over.
         BSON_APPEND_UTF8(b, "error", "boom");
         BSON_APPEND_NULL(b, "error");
         BSON_APPEND_UNDEFINED(b, "doneAt");
         BSON_APPEND_NULL(b, "srNo");
       },
       "",
       [](const RowDoc& r) {
         EXPECT_EQ(r.Error, "");
         EXPECT_TRUE(r.DoneAt.isZero());
         EXPECT_EQ(r.SrNo, 0);
       }},
      {"unknown keys of any kind skipped",
       [](bson_t* b) {
         // The srNo at the end shows that each skipped value was stepped over by its right length;
         // a wrong step would lose the field or fail the row.
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(b, "meta", &child);
         bson_append_document_end(b, &child);
         BSON_APPEND_DECIMAL128(b, "price", nullptr == nullptr ? [] {
           // Static, because the lambda returns its address and the append reads it after the
           // lambda has ended.
           static bson_decimal128_t d;
           bson_decimal128_from_string("1.5", &d);
           return &d;
         }() : nullptr);
         BSON_APPEND_MINKEY(b, "lo");
         BSON_APPEND_INT32(b, "srNo", 9);
       },
       "", [](const RowDoc& r) { EXPECT_EQ(r.SrNo, 9); }},
      {"decimal128 where integer wanted",
       [](bson_t* b) {
         bson_decimal128_t d;
         bson_decimal128_from_string("1", &d);
         BSON_APPEND_DECIMAL128(b, "srNo", &d);
       },
       "error decoding key srNo: cannot decode 128-bit decimal into a 64-bit integer", nullptr},
      {"JavaScript code where text wanted", [](bson_t* b) { BSON_APPEND_CODE(b, "error", "1+1"); },
       "error decoding key error: cannot decode JavaScript code into text", nullptr},
      // A failing value is named by the field's key, not by the stored spelling.
      {"upper-case key, wrong kind", [](bson_t* b) { BSON_APPEND_INT32(b, "Status", 5); },
       "error decoding key status: cannot decode 32-bit integer into text", nullptr},
      {"all-capital key, wrong kind", [](bson_t* b) { BSON_APPEND_BOOL(b, "ERROR", true); },
       "error decoding key error: cannot decode boolean into text", nullptr},
      {"dotted capital I, wrong kind", [](bson_t* b) { BSON_APPEND_INT32(b, "Ema\xC4\xB0L", 1); },
       "error decoding key email: cannot decode 32-bit integer into text", nullptr},
      {"all-capital camel key is no field", [](bson_t* b) { BSON_APPEND_UTF8(b, "SRNO", "x"); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r, RowDoc{}); }},
      // Lower-casing is Unicode's: U+0130 lower-cases to "i"; the dotless i, an invalid byte and
      // the Kelvin sign (to "k", which no key holds) match nothing.
      {"dotted capital I lower-cases to i",
       [](bson_t* b) { BSON_APPEND_UTF8(b, "ema\xC4\xB0l", "a@b"); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.Email, "a@b"); }},
      {"capitals and dotted capital I",
       [](bson_t* b) { BSON_APPEND_UTF8(b, "EMA\xC4\xB0L", "c@d"); }, "",
       [](const RowDoc& r) { EXPECT_EQ(r.Email, "c@d"); }},
      {"keys that lower-case onto no field",
       [](bson_t* b) {
         // The dotless i is a lower-case letter already and stays as it is, so this key never
         // becomes "email".
         BSON_APPEND_UTF8(b, "ema\xC4\xB1l", "e@f");
         BSON_APPEND_UTF8(b, "EMAIL\xFF", "g@h");
         // The literal is split after \xAA because "e" is a hex digit and would be read as part of
         // the escape.
         BSON_APPEND_UTF8(b,
                          "\xE2\x84\xAA"
                          "ey",
                          "k");
         // This key lower-cases to "status" followed by a run of "i", so matching must compare
         // whole keys and not just their beginning.
         BSON_APPEND_UTF8(b,
                          "STATUS\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0"
                          "\xC4\xB0\xC4\xB0",
                          "x");
       },
       "", [](const RowDoc& r) { EXPECT_EQ(r, RowDoc{}); }},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(DecodeRow, MalformedBytesFailCleanly) {
  // Each document is well framed (length, terminator) unless the case says otherwise.
  auto doc = [](std::string body) {
    // Four bytes are held for the length, which is known only once the body and the terminator are
    // in place.
    std::string d(4, '\0');
    d += body;
    d.push_back('\0');
    // The length counts itself and the terminator: an 8-byte body gives 4 + 8 + 1 = 13. The memcpy
    // writes it in host order, so the helper relies on a little-endian host to match BSON.
    const auto n = static_cast<uint32_t>(d.size());
    std::memcpy(d.data(), &n, 4);
    return d;
  };
  // Bodies hold NUL bytes, so each string is built with an explicit length that must be changed
  // along with its bytes. A BSON string's length includes its NUL: "xy" with length 2 has "y"
  // where the NUL belongs, and length 0 is too small for any string. In the old binary the outer
  // length 7 leaves 3 bytes after the inner length, which claims 9. Some literals are split so
  // that a following "a" or "e" does not join the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"string length past the end", doc(std::string("\x02status\0\x40\0\0\0x\0", 14))},
      {"string without its NUL", doc(std::string("\x02status\0\x02\0\0\0xy", 14))},
      {"zero string length", doc(std::string("\x02status\0\0\0\0\0", 12))},
      {"unknown type", doc(std::string("\x20status\0", 8))},
      {"boolean of 2", doc(std::string("\x08"
                                       "attempts\0\x02",
                                       11))},
      {"key without NUL", doc(std::string("\x10srNo", 5))},
      {"int32 cut short", doc(std::string("\x10srNo\0\x01\0", 8))},
      {"embedded document too long", doc(std::string("\x03x\0\x40\0\0\0\0", 8))},
      {"old binary with a wrong inner length", doc(std::string("\x05"
                                                               "email\0\x07\0\0\0\x02\x09\0\0\0abc",
                                                               20))},
      {"declared length differs", std::string("\x10\0\0\0\0", 5)},
      {"no terminator", std::string("\x05\0\0\0\x01", 5)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    bson_t d;
    RowDoc row;
    // The bson_t borrows the bytes without copying them, so it needs no bson_destroy, and the
    // bytes must outlive it.
    if (!bson_init_static(&d, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
      continue;  // libbson refuses the frame itself; nothing reaches the decoder
    }
    auto r = decodeRow(d, row);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "error decoding document: malformed BSON");
  }
  // A well-formed document with every kind of value on unknown keys decodes.
  bson_t* all = bson_new();
  BSON_APPEND_REGEX(all, "re", "a.*", "i");
  BSON_APPEND_CODE_WITH_SCOPE(all, "cws", "x", nullptr);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1a2b3c4d5e6f7081920a0b");
  BSON_APPEND_DBPOINTER(all, "ptr", "coll", &oid);
  BSON_APPEND_MAXKEY(all, "hi");
  BSON_APPEND_INT32(all, "srNo", 3);
  RowDoc row;
  auto r = decodeRow(*all, row);
  // Destroyed ahead of the assertion, which would leave the test and leak the document. The checks
  // below can still run because row and r own their strings.
  bson_destroy(all);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(row.SrNo, 3);
}

// Decoding what can be decoded: a row that decodes whole comes out as decodeRow gives it; of one
// that does not, every field that fails keeps its zero value, the first failure is told in
// decodeRow's words, and the rest of the row is read.
TEST(DecodeRowPartly, GoesOnPastFieldsThatFail) {
  // The expected outcome of one partial decode. The id is the row's _id as JSON text, so a string
  // keeps its quotes; it stays empty for a row that decodes whole, even though the first case has
  // an _id of 1.
  struct PartCase {
    std::string name;
    std::string json;
    std::string key;  // "" for a row that decodes whole
    std::string error;
    std::string id;
    bool srNoFailed;
    std::function<void(const RowDoc&)> check;
  };
  // The documents come from JSON because that allows repeated keys and mixed kinds in little
  // space; the repeated keys must reach the BSON as separate elements for those cases to mean
  // anything.
  const std::vector<PartCase> cases = {
      {"whole", R"({"_id":1,"srNo":1,"status":"done","attempts":2})", "", "", "", false,
       [](const RowDoc& r) {
         EXPECT_EQ(r.SrNo, 1);
         EXPECT_EQ(r.Attempts, 2);
       }},
      {"claim time unreadable",
       R"({"_id":2,"srNo":2,"status":"in_progress","claimedBy":"n/1","claimedAt":"garbage",)"
       R"("attempts":3})",
       "claimedAt",
       "error decoding key claimedAt: cannot decode string \"garbage\" into a date-time: not an "
       "RFC 3339 time",
       "2", false,
       [](const RowDoc& r) {
         EXPECT_EQ(r.SrNo, 2);
         EXPECT_EQ(r.Status, "in_progress");
         EXPECT_EQ(r.ClaimedBy, "n/1");
         EXPECT_EQ(r.ClaimedAt, DateTime{});
         EXPECT_EQ(r.Attempts, 3);
       }},
      // Of several failures the first is told; srNo among them is noted however far down.
      {"two fields fail", R"({"_id":"a","attempts":"1","status":"x","srNo":true,"srNo":{"a":1}})",
       "attempts", "error decoding key attempts: cannot decode string into a 64-bit integer",
       R"("a")", true,
       [](const RowDoc& r) {
         EXPECT_EQ(r.Attempts, 0);
         EXPECT_EQ(r.Status, "x");
         EXPECT_EQ(r.SrNo, 0);  // true was read as 1, then the later value failed
       }},
      // A later value of a repeated key that fails leaves the field at zero, not the earlier one.
      {"repeated key", R"({"_id":{"$oid":"5f1a2b3c4d5e6f7081920a0b"},"email":"a@b","email":1.5})",
       "email", "error decoding key email: cannot decode double into text",
       R"({ "$oid" : "5f1a2b3c4d5e6f7081920a0b" })", false,
       [](const RowDoc& r) { EXPECT_EQ(r.Email, ""); }},
      {"no _id", R"({"srNo":2.5})", "srNo",
       "error decoding key srNo: cannot decode double 2.5 into a 64-bit integer: it has a fraction",
       "", true, [](const RowDoc& r) { EXPECT_EQ(r.SrNo, 0); }},
  };
  // Shared by all cases, so each decode must clear what the last one left. The "repeated key" case
  // expects srNoFailed to be false right after a case that set it, and "no _id" expects an empty
  // id right after one that filled it.
  RowView view;
  RowFailure failure;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bson_error_t error;
    // Held until the end of the loop body, because view still points into the document when copyOf
    // reads it.
    std::unique_ptr<bson_t, decltype(&bson_destroy)> doc(
        bson_new_from_json(reinterpret_cast<const uint8_t*>(c.json.data()),
                           static_cast<ssize_t>(c.json.size()), &error),
        &bson_destroy);
    ASSERT_TRUE(doc) << error.message;
    // Two answers in one: has_value() tells whether the document could be walked at all, and the
    // bool inside tells whether every field decoded.
    auto whole = decodeRowPartly(*doc, view, failure);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(*whole, c.key.empty());
    EXPECT_EQ(failure.key, c.key);
    EXPECT_EQ(failure.error, c.error);
    EXPECT_EQ(failure.id, c.id);
    EXPECT_EQ(failure.srNoFailed, c.srNoFailed);
    c.check(copyOf(view));
    // decodeRow fails with the same first error.
    RowDoc strict;
    auto r = decodeRow(*doc, strict);
    EXPECT_EQ(r.has_value(), c.key.empty());
    if (!r) {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Bytes that are no document still fail the row.
  const std::string bytes("\x0c\0\0\0\x10srNo\0\x01\0", 12);
  bson_t d;
  // The frame passes: twelve bytes are declared and present, and the last is zero. The fault lies
  // inside, where srNo is an int32 with only two bytes left, so it is the decoder that must find
  // it.
  ASSERT_TRUE(bson_init_static(&d, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  auto r = decodeRowPartly(d, view, failure);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "error decoding document: malformed BSON");
}

// The dashboard reads a row's fields from its facts: every key a row's JSON form holds, in the
// same order, each with the kind of value it is written as (a date-time, other text, a number).
TEST(RowJson, TheDashboardsFactsNameEveryFieldAsWritten) {
  RowDoc row;
  // The texts and dates stay at their zero values, which is enough: an empty text is no RFC 3339
  // time and counts as "text", while a zero date is written as year 1 and counts as "time".
  row.SrNo = 5;
  row.Attempts = 2;
  std::string out;
  ASSERT_TRUE(appendRowJson(out, row).has_value());
  std::string want = R"("rowFields":[)";
  size_t at = 1;  // past the "{"
  // Walks the flat object one pair at a time. For {"srNo":5,... at is 1, keyEnd 6, valueAt 8 and
  // valueEnd 9, so the next key starts at 10. After the last value, at lies past the closing brace
  // and the loop ends.
  while (at < out.size() && out[at] == '"') {
    const size_t keyEnd = out.find('"', at + 1);
    const std::string key = out.substr(at + 1, keyEnd - at - 1);
    const size_t valueAt = keyEnd + 2;
    // For a quoted value the search starts at its closing quote, so that a comma or brace inside
    // the text cannot end it. This relies on the row's texts holding no escaped quotes.
    size_t valueEnd =
        out.find_first_of(",}", out[valueAt] == '"' ? out.find('"', valueAt + 1) : valueAt);
    const std::string value = out.substr(valueAt, valueEnd - valueAt);
    const char* kind = value[0] != '"'                                   ? "int"
                       : parseRfc3339(value.substr(1, value.size() - 2)) ? "time"
                                                                         : "text";
    // A closing brace means that an entry has already been written; before the first one the last
    // character is "[", and no comma is added.
    if (want.back() == '}') want += ',';
    want += R"({"key":")" + key + R"(","kind":")" + kind + R"("})";
    at = valueEnd + 1;
  }
  want += ']';
  // The search text includes both brackets, so an extra, missing or reordered field in the facts
  // makes it fail.
  EXPECT_NE(factsJson().find(want), std::string::npos) << want << "\n" << factsJson();
}

TEST(RowJson, KeysInOrderAndOutOfRangeDates) {
  RowDoc row;
  row.SrNo = 7;
  row.FirstName = "<b>";
  row.Status = "done";
  row.DoneAt = DateTime::fromUnixMillis(1792736594123);
  std::string out;
  ASSERT_TRUE(appendRowJson(out, row).has_value());
  EXPECT_EQ(
      out,
      R"({"srNo":7,"firstName":"\u003cb\u003e","lastName":"","email":"","status":"done",)"
      R"("claimedBy":"","claimedAt":"0001-01-01T00:00:00Z","doneAt":"2026-10-23T06:23:14.123Z",)"
      R"("attempts":0,"error":"","updatedAt":"0001-01-01T00:00:00Z"})");

  row.UpdatedAt = DateTime::fromUnixMillis(253402300800000);  // year 10000
  // Starts with a character so that the last check can show that a failed append leaves earlier
  // output as it was, with no half-written row behind it.
  std::string failed = "[";
  auto r = appendRowJson(failed, row);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "row srNo=7: updatedAt lies outside the years 0 to 9999 and has no RFC 3339 form");
  EXPECT_EQ(failed, "[");
}

TEST(RowView, TextsAreViewsOfTheDocumentAndEachObjectIdHasItsOwnText) {
  Doc d;
  // Two different ObjectIds in one row: if the view kept their hex text in one shared buffer, the
  // second would overwrite the first and both fields would read the same.
  bson_oid_t a, b;
  bson_oid_init_from_string(&a, "000102030405060708090a0b");
  bson_oid_init_from_string(&b, "ffeeddccbbaa998877665544");
  BSON_APPEND_OID(&d.b, "firstName", &a);
  BSON_APPEND_UTF8(&d.b, "email", "z@x.edu");
  BSON_APPEND_OID(&d.b, "claimedBy", &b);
  BSON_APPEND_BINARY(&d.b, "error", BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("bin"),
                     3);
  RowView v;
  ASSERT_TRUE(decodeRow(d.b, v).has_value());
  EXPECT_EQ(v.FirstName, "000102030405060708090a0b");
  EXPECT_EQ(v.ClaimedBy, "ffeeddccbbaa998877665544");
  const auto* begin = reinterpret_cast<const char*>(bson_get_data(&d.b));
  const auto* end = begin + d.b.len;
  // Only the string and the binary are checked for lying within the document. An ObjectId is
  // stored as 12 bytes, so its 24 hex characters must be kept elsewhere.
  for (std::string_view text : {v.Email, v.Error}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(text.data() >= begin && text.data() + text.size() <= end);
  }
  EXPECT_EQ(v.Email, "z@x.edu");
  EXPECT_EQ(v.Error, "bin");
}

TEST(RowJson, NeverWritesMoreThanItsBound) {
  // Texts whose every byte takes the longest escape, and the widest numbers and times.
  const std::string controls(40, '\x01');
  const std::string invalid(40, '\xFF');
  std::string lineSeparators;
  for (int i = 0; i < 20; ++i) lineSeparators += "\xE2\x80\xA8";
  struct Case {
    std::string name;
    RowDoc row;
  };
  // Takes 30 characters, with all nine decimals in use. INT64_MIN below is the widest integer at
  // 20 characters, its sign included.
  const DateTime widest{253402300799, 999'999'999};  // 9999-12-31T23:59:59.999999999Z
  const std::vector<Case> cases = {
      {"zero row", RowDoc{}},
      {"control bytes", RowDoc{INT64_MIN, controls, controls, controls, controls, controls, widest,
                               widest, INT64_MIN, controls, widest}},
      {"invalid bytes", RowDoc{INT64_MAX, invalid, "", invalid, "", invalid, widest, DateTime{},
                               INT64_MAX, invalid, widest}},
      {"line separators", RowDoc{-1, lineSeparators, lineSeparators, "", "", "", DateTime{}, widest,
                                 -1, lineSeparators, DateTime{}}},
      {"quotes and angles",
       RowDoc{1, "\"<>&\\", "\"\"\"", "<<<<", ">>>>", "&&&&", widest, widest, 1, "\\\\", widest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RowView view(c.row);
    std::string out = "[";
    // The bound covers the row alone, not the "[" already in out, hence the -1 in the size check.
    const size_t bound = rowJsonBound(view);
    // Room to spare, so that a bound too small shows as a failed check rather than an overrun.
    out.reserve(out.size() + bound + 4096);
    const char* before = out.data();
    ASSERT_TRUE(appendRowJson(out, view).has_value());
    EXPECT_LE(out.size() - 1, bound);
    // An unchanged address shows that the string did not reallocate while the row was appended.
    EXPECT_EQ(out.data(), before);
    // Starts without reserved room and takes the RowDoc itself, so both forms of the row must give
    // the same bytes whether or not the string has to grow.
    std::string viaDoc = "[";
    ASSERT_TRUE(appendRowJson(viaDoc, c.row).has_value());
    EXPECT_EQ(out, viaDoc);
  }
}

}  // namespace
}  // namespace monitor
