/*
 * Checks three functions that judge request input: scanInt() reads a number from the front of a
 * text, foreignOrigin() judges a request by its headers, and collectionMismatch() compares the
 * collection named in the query with the active one. The last two return a refusal text, or
 * nothing when the request may go on. Each test walks a table, and the scanner is also tried with
 * nearly every code point up to U+FFFF.
 */
#include "api/request_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace monitor {
namespace {

// The scanner skips leading white space, takes one optional sign and then digits, and stops at the
// first other character: "0x10" gives 0 and "42abc" gives 42. A number outside int64_t gives
// nothing instead of the nearest limit, and so does a sign with no digit directly after it.
TEST(ScanInt, Table) {
  // The byte strings are split because a hex escape takes in every hex digit that follows: "\xA07"
  // in one piece would be a single escape, not a byte and a 7. The rows also show that white space
  // is recognised in its UTF-8 form: C2 85 is skipped, a lone 85 is not.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"42", 42},
      {"42abc", 42},
      {"0x10", 0},
      {"  7", 7},
      {"\t-3", -3},
      {"+5", 5},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"all", std::nullopt},
      {"- 5", std::nullopt},
      {"+", std::nullopt},
      {" ", std::nullopt},
      // Every white-space character the standard scanner skips; a newline ends the scan.
      {"\xC2"
       "\xA0"
       "7",
       7},
      {"\xE2"
       "\x80"
       "\xA8"
       "7",
       7},
      {"\xE3"
       "\x80"
       "\x80"
       "7",
       7},
      {"\x0B"
       "7",
       7},
      {"\x0A"
       "7",
       std::nullopt},
      {"\x0D"
       "\x0A"
       "7",
       std::nullopt},
      {"\x0D"
       "7",
       7},
      {" \x0A"
       "7",
       std::nullopt},
      {"\x85"
       "7",
       std::nullopt},
      {"\xC2"
       "\x85"
       "7",
       7},
      {"\xA0"
       "7",
       std::nullopt},
      {"\xFF"
       "7",
       std::nullopt},
      {"\xF0"
       "\x9F"
       "\x98"
       "\x80"
       "7",
       std::nullopt},
      {"\xE1"
       "\xA0"
       "\x8E"
       "7",
       std::nullopt},
      {"\xEF"
       "\xBB"
       "\xBF"
       "7",
       std::nullopt},
      {"\xE2"
       "\x80"
       "\x8B"
       "7",
       std::nullopt},
      {" \x09"
       "\x0B"
       "\x0C"
       "\x0D"
       "\xC2"
       "\x85"
       "\xC2"
       "\xA0"
       "\xE1"
       "\x9A"
       "\x80"
       "\xE2"
       "\x80"
       "\x80"
       "\xE2"
       "\x80"
       "\x8A"
       "\xE2"
       "\x80"
       "\xA8"
       "\xE2"
       "\x80"
       "\xA9"
       "\xE2"
       "\x80"
       "\xAF"
       "\xE2"
       "\x81"
       "\x9F"
       "\xE3"
       "\x80"
       "\x80"
       "-12x",
       -12},
      {"7\x0A"
       "",
       7},
      {"-\xC2"
       "\xA0"
       "7",
       std::nullopt},
      {"\xE2"
       "\x80"
       "\xA9"
       "+7",
       7},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // Both sides are optional, so a text with no number is kept apart from one that reads as 0.
    EXPECT_EQ(scanInt(in), want);
  }
  // Each code point up to U+FFFF before "7": read as 7 exactly for the scanner's white space.
  const std::vector<int32_t> skipped = {0x09,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (int32_t cp = 0; cp < 0x10000; ++cp) {
    // Surrogates have no valid UTF-8 form. Signs and digits would become part of the number: "+7"
    // is 7 without any white space, and "37" is 37, so neither fits the rule tested here.
    if ((cp >= 0xD800 && cp < 0xE000) || cp == '+' || cp == '-' || (cp >= '0' && cp <= '9'))
      continue;
    std::string in;
    // Encodes the code point as UTF-8 in one, two or three bytes. U+00A0 becomes C2 A0, and U+2028
    // becomes E2 80 A8.
    if (cp < 0x80) {
      in.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      in += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      in += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
             static_cast<char>(0x80 | (cp & 0x3F))};
    }
    in += "7";
    // The list is checked in both directions: a listed character must be skipped, and an unlisted
    // one must stop the scan before the 7.
    const bool isSpace = std::find(skipped.begin(), skipped.end(), cp) != skipped.end();
    if (scanInt(in) != (isSpace ? std::optional<int64_t>(7) : std::nullopt)) {
      // Reports the code point and goes on, so one run shows all that differ.
      ADD_FAILURE() << "code point U+" << std::hex << cp;
    }
  }
}

// A request with neither header passes. Sec-Fetch-Site is judged first: "same-site" is refused
// even with a matching Origin beside it.
TEST(ForeignOrigin, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string refusal;  // "" when the request may go on
  };
  // Shared by all rows refused for their Origin. The text does not repeat the header's value.
  const std::string kOrigin = "request from another origin refused (Origin is not this monitor)";
  // An Origin must match in scheme, host and port. Letter case in the host makes no difference,
  // but https against this http server is refused, as is the literal "null". A known
  // Sec-Fetch-Site value is named in lower case in the refusal, whereas an odd one is not echoed,
  // so its markup and line break stay out of the message.
  const std::vector<Case> cases = {
      // curl and scripts send neither header.
      {{{"Host", "localhost:8080"}}, ""},
      {{}, ""},
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, ""},
      {{{"Host", "LOCALHOST:8080"}, {"Origin", "http://localhost:8080"}}, ""},
      {{{"Host", "example.org"}, {"Origin", "http://example.org"}}, ""},
      {{{"Host", "example.org"}, {"Origin", "https://example.org"}}, kOrigin},
      {{{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}, kOrigin},
      // Another port of the same host is the same site, not the same origin.
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:9090"}}, kOrigin},
      {{{"Host", "localhost:8080"}, {"Origin", "null"}}, kOrigin},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}},
       "request from another origin refused (Sec-Fetch-Site: cross-site)"},
      {{{"Host", "localhost:8080"},
        {"Sec-Fetch-Site", "same-site"},
        {"Origin", "http://localhost:8080"}},
       "request from another origin refused (Sec-Fetch-Site: same-site)"},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "Same-Site"}},
       "request from another origin refused (Sec-Fetch-Site: same-site)"},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "<b>odd\nvalue"}},
       "request from another origin refused (Sec-Fetch-Site is not same-origin)"},
      {{{"Host", "localhost:8080"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", "http://localhost:8080"}},
       ""},
      // The browser's mark is believed over an Origin: a same-origin fetch sends both.
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "none"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    Request r;
    r.headers = c.headers;
    // No refusal and an empty text look the same here, which is why the table uses "" for a
    // request that may go on.
    EXPECT_EQ(foreignOrigin(r).value_or(""), c.refusal);
  }
}

// Guards changes meant for one collection from reaching another after a switch. A query without
// "coll" is not checked at all.
TEST(CollectionMismatch, Table) {
  struct Case {
    std::string rawQuery, active, refusal;
  };
  // The name is percent-decoded before it is compared, and quoted again for the message: a%0Ab
  // decodes to a line feed, which the refusal shows as \n. The active name is quoted in the same
  // way.
  const std::vector<Case> cases = {
      {"srNo=4", "faculty", ""},
      {"srNo=4&coll=faculty", "faculty", ""},
      {"coll=student&srNo=4", "faculty",
       "the request names collection \"student\", but the active collection is \"faculty\": "
       "nothing was changed"},
      // A named collection must be the active one, whatever it is: an empty name is no match.
      {"coll=", "faculty",
       "the request names collection \"\", but the active collection is \"faculty\": nothing "
       "was changed"},
      // Of a repeated key the first counts, as for every query value.
      {"coll=faculty&coll=student", "faculty", ""},
      {"coll=a%0Ab", "faculty",
       "the request names collection \"a\\nb\", but the active collection is \"faculty\": "
       "nothing was changed"},
      {"coll=x%22y", "we\"ird",
       "the request names collection \"x\\\"y\", but the active collection is \"we\\\"ird\": "
       "nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawQuery);
    Request r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(collectionMismatch(r, c.active).value_or(""), c.refusal);
  }
}

}  // namespace
}  // namespace monitor
