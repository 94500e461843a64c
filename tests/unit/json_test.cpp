/*
 * Checks the JSON string writer and the RFC 3339 time functions against fixed tables, and the
 * string writer also against a simple second implementation in this test. The writers append to a
 * string that the caller owns, so several tests start from "keep" to see that earlier text
 * survives. appendTime adds the JSON quotes; appendRfc3339 writes the bare time, which is what the
 * parser test compares.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "base/datetime.hpp"
#include "base/utf8.hpp"

namespace monitor {
namespace {

TEST(JsonString, Escapes) {
  // The row with a zero byte passes its length, because a string built from a plain literal would
  // end at that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", "\"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},                    // truncated sequence
      {"\xC0\x80", R"("\ufffd\ufffd")"},            // overlong: each byte replaced
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // a real U+FFFD stays as is
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    std::string out;
    json::appendString(out, in);
    EXPECT_EQ(out, want);
  }
}

// The writer works on words of eight bytes; this reference goes byte by byte. Every special byte
// or sequence is tried at every offset of strings of every length up to 40.
std::string referenceEscape(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [cp, len] = decodeRune(s, i);
      // A negative code point marks bytes that don't decode. A real U+FFFD decodes normally and is
      // copied below, as the table above wants.
      if (cp < 0) {
        out += "\\ufffd";
      } else if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    static const std::map<char, std::string> named = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"},
                                                      {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"},
                                                      {'\t', "\\t"}};
    if (auto it = named.find(static_cast<char>(c)); it != named.end()) {
      out += it->second;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out + "\"";
}

TEST(JsonString, MatchesAByteByByteReferenceAtEveryOffset) {
  // Beside the special bytes stand their plain neighbours, such as "!" and "#" around the quote,
  // "=" between "<" and ">", and "[" and "]" around the backslash. A word-wise test that is off by
  // one would escape one of them.
  const std::vector<std::string> specials = {"\"",
                                             "\\",
                                             "<",
                                             ">",
                                             "&",
                                             "\n",
                                             std::string(1, '\0'),
                                             "\x1f",
                                             " ",
                                             "!",
                                             "#",
                                             "'",
                                             "=",
                                             "?",
                                             "[",
                                             "]",
                                             "\x7f",
                                             "\xC3\xAB",
                                             "\xE2\x80\xA8",
                                             "\xE2\x80\xA9",
                                             "\xF0\x9F\x98\x80",
                                             "\xFF",
                                             "\xC3",
                                             "\xED\xA0\x80",
                                             "\xE2\x80"};
  // Lengths up to 40 cover texts shorter than one word and texts of several words with every
  // remainder. With "at" equal to the length, the special text comes last, where a truncated
  // sequence meets the end of the input.
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const auto& special : specials) {
        std::string text(length, 'x');
        text.insert(at, special);
        SCOPED_TRACE(testing::PrintToString(text));
        std::string out = "keep";
        json::appendString(out, text);
        // ASSERT stops at the first mismatch; there are 861 positions times 25 specials, and one
        // fault could fail thousands of them.
        ASSERT_EQ(out, "keep" + referenceEscape(text));
      }
    }
  }
}

// The offset is in seconds east of UTC and changes only how the same instant is written: at +7200,
// 06:23:14Z reads 08:23:14+02:00. Zeros at the end of a fraction are dropped. Times before 1970
// round down to the second, so -1 ms is 23:59:59 plus 999 ms. A default DateTime is the start of
// year 1, not of 1970.
TEST(JsonTime, Rfc3339Forms) {
  struct Case {
    DateTime t;
    int32_t offset;
    std::string want;
  };
  const int64_t base = 1792736594;  // 2026-10-23T06:23:14Z
  const std::vector<Case> cases = {
      {DateTime{}, 0, "0001-01-01T00:00:00Z"},
      {DateTime{base, 0}, 0, "2026-10-23T06:23:14Z"},
      {DateTime::fromUnixMillis(base * 1000 + 123), 0, "2026-10-23T06:23:14.123Z"},
      {DateTime{base, 500'000'000}, 0, "2026-10-23T06:23:14.5Z"},
      {DateTime{base, 123'456'789}, 0, "2026-10-23T06:23:14.123456789Z"},
      {DateTime{base, 1}, 0, "2026-10-23T06:23:14.000000001Z"},
      {DateTime{base, 0}, 2 * 3600, "2026-10-23T08:23:14+02:00"},
      {DateTime{base, 0}, -(5 * 3600 + 30 * 60), "2026-10-23T00:53:14-05:30"},
      {DateTime{base - 7 * 3600, 0}, -8 * 3600, "2026-10-22T15:23:14-08:00"},
      {DateTime::fromUnixMillis(-1), 0, "1969-12-31T23:59:59.999Z"},
      {DateTime::fromUnixMillis(-1001), 0, "1969-12-31T23:59:58.999Z"},
      {DateTime{-62167219200, 0}, 0, "0000-01-01T00:00:00Z"},
      {DateTime{253402300799, 999'000'000}, 0, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(json::appendTime(out, c.t, c.offset));
    EXPECT_EQ(out, "\"" + c.want + "\"");
  }
}

// The first two values lie one second outside the range that the test above still writes. The year
// is limited to four digits, and a refused time must leave the output untouched. The extreme
// millisecond counts must also convert without overflow.
TEST(JsonTime, OutsideYears0To9999Fails) {
  for (int64_t s :
       {int64_t{-62167219201}, int64_t{253402300800}, int64_t{-9'000'000'000'000},
        DateTime::fromUnixMillis(INT64_MIN).seconds, DateTime::fromUnixMillis(INT64_MAX).seconds}) {
    SCOPED_TRACE(s);
    std::string out = "keep";
    EXPECT_FALSE(json::appendTime(out, DateTime{s, 0}));
    EXPECT_EQ(out, "keep");
  }
}

// A fraction may follow a comma as well as a dot and has one to nine digits. The offset is taken
// off, so 08:23:14.5+02:00 comes back as 06:23:14.5Z. Days are checked against the month and leap
// year, and text after the zone is refused.
TEST(Rfc3339, ParsesAndRejects) {
  struct Case {
    std::string in;
    std::optional<std::string> roundTrip;  // the UTC form, or nothing when rejected
  };
  const std::vector<Case> cases = {
      {"2026-10-23T06:23:14Z", "2026-10-23T06:23:14Z"},
      {"2026-10-23T08:23:14.5+02:00", "2026-10-23T06:23:14.5Z"},
      {"2026-10-23T00:53:14,25-05:30", "2026-10-23T06:23:14.25Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-10-23 06:23:14Z", std::nullopt},
      {"2026-10-23T06:23:14", std::nullopt},
      {"2026-10-23T24:00:00Z", std::nullopt},
      {"2026-10-23T06:23:60Z", std::nullopt},
      {"2026-10-23T06:23:14.Z", std::nullopt},
      {"2026-10-23T06:23:14.1234567891Z", std::nullopt},
      {"2026-10-23T06:23:14+2:00", std::nullopt},
      {"2026-10-23T06:23:14Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseRfc3339(c.in);
    // ASSERT, since a wrongly accepted input has no wanted text, and reading the empty roundTrip
    // below would be undefined.
    ASSERT_EQ(t.has_value(), c.roundTrip.has_value());
    if (!t) continue;
    std::string out;
    ASSERT_TRUE(appendRfc3339(out, *t));
    EXPECT_EQ(out, *c.roundTrip);
  }
}

}  // namespace
}  // namespace monitor
