/*
 * Runs tables of inputs through the integer scanner, the cross-origin and collection checks, the
 * dispatcher, the switch handler and the dashboard URL builder, and compares what comes back with
 * the expected value or text. The scanner, the two checks and the URL builder are called directly
 * on strings or a hand-built Request. Only the dispatch and switch tests build an app: the first
 * sends raw targets through routing, the second calls its handler directly and follows the app's
 * active collection from step to step. Refusal texts are spelled out in the rows, so a change of
 * wording in a reply has to be made here as well.
 */
#include "api/handlers.hpp"
#include "api/request_params.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "http/dispatch.hpp"
#include "http/server.hpp"
#include "page/page.hpp"
#include "test_app.hpp"

namespace monitor {
namespace {

// The scan takes the longest number at the front and ignores what follows: "42abc" gives 42, and
// "0x10" gives 0 because it stops at the x. White space may come before the sign but not after it,
// so "- 5" has no value. A number outside int64 gives no value instead of being clamped:
// 9223372036854775807 is read, 9223372036854775808 is not.
TEST(ScanInt, Table) {
  // The byte strings are split into adjacent literals because a hex escape in C++ takes every hex
  // digit that follows it. Written as one literal, "\xA0" and "7" would become the single escape
  // \xA07. The pieces are joined only after their escapes have been read, so keep the split when
  // adding rows.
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
  // Zero and no value are different results here: "0x10" and "-0" want 0, while "abc" and the
  // empty string want nullopt. Comparing the optional itself keeps them apart.
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(scanInt(in), want);
  }
  // Each code point up to U+FFFF before "7": read as 7 exactly for the scanner's white space.
  const std::vector<int32_t> skipped = {0x09,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The table above picks samples, while this sweep shows that no other character in the range is
  // skipped by accident. The counter is wider than 16 bits, so it can reach 0x10000 and end the
  // loop.
  for (int32_t cp = 0; cp < 0x10000; ++cp) {
    // Surrogates have no valid UTF-8 form. Signs and digits are left out because they join the
    // number: "+7" would read as 7 without "+" being white space, and "57" would read as 57.
    if ((cp >= 0xD800 && cp < 0xE000) || cp == '+' || cp == '-' || (cp >= '0' && cp <= '9'))
      continue;
    // A std::string counts its bytes, so code point 0 goes in as a real NUL byte before the "7"
    // and does not end the input.
    std::string in;
    // Encodes the code point as UTF-8 in one, two or three bytes, which is enough below 0x10000.
    // U+00A0 takes the second branch: 0xC0 | 2 is C2 and 0x80 | 0x20 is A0. U+2028 takes the
    // third: E2, then 80, then 0x80 | 0x28, which is A8. Both match the byte rows in the table
    // above.
    if (cp < 0x80) {
      in.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      in += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      in += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
             static_cast<char>(0x80 | (cp & 0x3F))};
    }
    in += "7";
    // U+000A is not in the list, so a newline before the "7" is expected to give no value, as in
    // the table's newline rows.
    const bool isSpace = std::find(skipped.begin(), skipped.end(), cp) != skipped.end();
    // A plain comparison reports only the code points that differ, each by its hex value, and the
    // loop goes on, so one run shows the whole set of wrong characters.
    if (scanInt(in) != (isSpace ? std::optional<int64_t>(7) : std::nullopt)) {
      ADD_FAILURE() << "code point U+" << std::hex << cp;
    }
  }
}

TEST(ForeignOrigin, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string refusal;  // "" when the request may go on
  };
  // Shared by the rows refused for their Origin, including the literal "null", which names no host
  // to match. Rows refused for Sec-Fetch-Site carry their own text. That text repeats a known
  // value in lower case, so "Same-Site" is reported as same-site, while an unknown value is
  // replaced by fixed words and none of its bytes reach the reply.
  const std::string kOrigin = "request from another origin refused (Origin is not this monitor)";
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
    // The function returns an optional, and value_or turns "no refusal" into the empty string that
    // the passing rows hold.
    EXPECT_EQ(foreignOrigin(r).value_or(""), c.refusal);
  }
}

// A request without coll is accepted for whichever collection is active, while one that has coll
// must name the active one exactly. Values are percent-decoded first and then quoted with escapes
// in the message: x%22y becomes x"y and is shown as "x\"y", and %0A becomes a newline shown as \n,
// so the message stays on one line. The active name is escaped in the same way.
TEST(CollectionMismatch, Table) {
  struct Case {
    std::string rawQuery, active, refusal;
  };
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
    // Only the raw query is filled in, so finding coll and decoding it are part of what is tested
    // here.
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(collectionMismatch(r, c.active).value_or(""), c.refusal);
  }
}

// A path that matches no route gets the index page with status 200, so the rows tell a matched
// route by its reply. GET on /api/retry answers 405 "POST only", which proves the route was
// reached, while /api%2Fretry answers with the page, which proves it was not. Methods are compared
// with case, so "post" is refused too. The minutes row is one above the limit named in its reply.
TEST(Dispatch, RoutesRedirectsAndRefusals) {
  auto app = makeTestApp();
  // Ends the test here if no app was made, before the next line dereferences it.
  ASSERT_TRUE(app);
  // The app is declared before the hooks made from it, so it is destroyed after them.
  const ServerHooks hooks = testHooks(*app);
  struct Case {
    // The target is the request target as sent, before any cleaning or decoding. One unusual byte
    // can change how the whole path is read. "/api/%2e/retry!" keeps its escaped dot and gets the
    // index page. In "/api/%2e/retry{" the brace forces decoding to "/api/./retry{", which is
    // cleaned and escaped again as "/api/retry%7B".
    std::string method, target;
    int status;
    // A redirect keeps the query, but a bare "?" with nothing after it is dropped. Bytes beyond
    // ASCII are escaped with upper-case hex in the path and lower-case hex in the query: é becomes
    // %C3%A9 in one and %c3%a9 in the other.
    std::string location;  // for redirects
    std::string bodyStart;
  };
  // None of these reach the database: the index page, redirects, method and query refusals.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "", "<!DOCTYPE html>"},
      {"DELETE", "/anything/else", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api/rows/", 200, "", "<!DOCTYPE html>"},
      {"GET", "/favicon.ico", 200, "", "<!DOCTYPE html>"},
      {"GET", "//api/rows?x=1&y=2", 307, "/api/rows?x=1&y=2", ""},
      {"GET", "/api/./stats", 307, "/api/stats", ""},
      {"GET", "/a/../api/stats-all", 307, "/api/stats-all", ""},
      {"GET", "/%zz", 400, "", "400 Bad Request"},
      {"GET", "http://localhost:1/api/switch?coll=x", 400, "", "coll must be faculty or student\n"},
      {"GET", "http://127.0.0.1:1/api/switch?coll=x", 400, "", "coll must be faculty or student\n"},
      {"GET", "http://attacker.example:1/api/switch?coll=student", 403, "",
       "host \"attacker.example\" is not served here"},
      {"GET", "/api/retry?srNo=5", 405, "", "POST only\n"},
      {"PUT", "/api/reclaim", 405, "", "POST only\n"},
      {"post", "/api/retry", 405, "", "POST only\n"},
      {"POST", "/api/retry", 400, "", "missing srNo: use srNo=<number> or srNo=all-failed\n"},
      {"POST", "/api/retry?srNo=", 400, "", "missing srNo"},
      {"POST", "/api/retry?srNo=abc", 400, "", "bad srNo: use srNo=<number> or srNo=all-failed\n"},
      {"POST", "/api/retry?srNo=all", 400, "", "bad srNo"},
      {"POST", "/api/reclaim?minutes=153722868", 400, "", "minutes must be at most 153722867\n"},
      {"GET", "/api/switch", 400, "", "coll must be faculty or student\n"},
      {"GET", "/api/switch?coll=Student", 400, "", "coll must be faculty or student\n"},
      // Routing and cleaning work on the path as sent: an escaped "/" stays inside its segment and
      // escaped dots are no dot segments; other escapes decode before a segment is matched. The
      // Location is the clean path escaped as a URL path, an existing escape kept as it is.
      // Absolute URLs of any scheme; one without a path is sent to "/".
      {"GET", "/api/retry/", 200, "", "<!DOCTYPE html>"},
      {"GET", "//api/retry?x=1&y=2", 307, "/api/retry?x=1&y=2", ""},
      {"GET", "/api/./retry", 307, "/api/retry", ""},
      {"GET", "/a/../api/switch", 307, "/api/switch", ""},
      {"GET", "/api%2Fretry", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api%2fretry", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api/retry%2F", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api/%72etry", 405, "", "POST only\n"},
      {"GET", "/%61pi/switch", 400, "", "coll must be faculty or student\n"},
      {"GET", "/api/%2e/retry", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api/%2E/retry", 200, "", "<!DOCTYPE html>"},
      {"GET", "/%2e%2e/api/retry", 200, "", "<!DOCTYPE html>"},
      {"GET", "/.%2e/api/retry", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api/%2E%2E/x", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api%2F..%2Fretry", 200, "", "<!DOCTYPE html>"},
      {"GET", "/api/%2Fretry", 200, "", "<!DOCTYPE html>"},
      {"GET", "/%2F", 200, "", "<!DOCTYPE html>"},
      {"GET", "/x/!'()*/.", 307, "/x/%21%27%28%29%2A", ""},
      {"GET", "/x/!'()*/../y", 307, "/x/y", ""},
      {"GET", "/x/%21/./", 307, "/x/%21/", ""},
      {"GET", "/x/%2F/./", 307, "/x/%2F/", ""},
      {"GET", "/x/%252F/./", 307, "/x/%252F/", ""},
      {"GET", "/x/a%20b/./", 307, "/x/a%20b/", ""},
      {"GET", "/x/é/./", 307, "/x/%C3%A9/", ""},
      {"GET", "/x/%C3%A9/./", 307, "/x/%C3%A9/", ""},
      {"GET", "/x/%e9/./", 307, "/x/%e9/", ""},
      {"GET", "/x/[]{}|\\^`/./", 307, "/x/%5B%5D%7B%7D%7C%5C%5E%60/", ""},
      {"GET", "/x/\"<>/./", 307, "/x/%22%3C%3E/", ""},
      {"GET", "/x/;,=+$&:@~-_./.", 307, "/x/;,=+$&:@~-_.", ""},
      {"GET", "/x/%3F/./", 307, "/x/%3F/", ""},
      {"GET", "/x/%23/./", 307, "/x/%23/", ""},
      {"GET", "/x/%25/./", 307, "/x/%25/", ""},
      {"GET", "/x/%2e%2E/./", 307, "/x/%2e%2E/", ""},
      {"GET", "/x/%7e%41/./", 307, "/x/%7e%41/", ""},
      {"GET", "/a/./b?q=1%202", 307, "/a/b?q=1%202", ""},
      {"GET", "/a/./b?", 307, "/a/b", ""},
      {"GET", "/a/./b?q=é", 307, "/a/b?q=%c3%a9", ""},
      {"GET", "/%zz", 400, "", "400 Bad Request"},
      {"GET", "/a/%zz/../b", 400, "", "400 Bad Request"},
      {"GET", "/api/retry#frag", 200, "", "<!DOCTYPE html>"},
      {"GET", "http://localhost", 307, "/", ""},
      {"GET", "http://localhost?x=1", 307, "/?x=1", ""},
      {"GET", "HTTP://LOCALHOST", 307, "/", ""},
      {"GET", "HtTp://localhost:80", 307, "/", ""},
      {"GET", "https://[::1]:8080", 307, "/", ""},
      {"GET", "http://a:b@localhost", 307, "/", ""},
      {"GET", "http:", 307, "/", ""},
      {"GET", "mailto:x", 307, "/", ""},
      {"GET", "x:?q", 307, "/?q", ""},
      {"GET", "http://localhost/api/retry", 405, "", "POST only\n"},
      {"GET", "http://localhost//api/retry", 307, "/api/retry", ""},
      {"GET", "http://localhost/%2e%2e/api/retry", 200, "", "<!DOCTYPE html>"},
      {"GET", "http:/api/retry", 405, "", "POST only\n"},
      {"GET", "http:///api/retry", 405, "", "POST only\n"},
      {"GET", "ftp://localhost/api/switch", 400, "", "coll must be faculty or student\n"},
      {"GET", "a+b.c-d://localhost/api/switch", 400, "", "coll must be faculty or student\n"},
      {"GET", "1a://x/api/retry", 400, "", "400 Bad Request"},
      {"GET", "http://localhost:abc/", 400, "", "400 Bad Request"},
      {"GET", "http://localhost:80:80/api/retry", 400, "", "400 Bad Request"},
      {"GET", "http://[::1", 400, "", "400 Bad Request"},
      {"GET", "http://[::1]x/", 400, "", "400 Bad Request"},
      {"GET", "http://ex%41mple.localhost", 400, "", "400 Bad Request"},
      {"GET", "http://ex%zzmple.com", 400, "", "400 Bad Request"},
      {"GET", "http://ex{ample.com/", 400, "", "400 Bad Request"},
      {"GET", "http://us{er@localhost/", 400, "", "400 Bad Request"},
      {"GET", "http://%zz@localhost/", 400, "", "400 Bad Request"},
      {"GET", "api/retry", 400, "", "400 Bad Request"},
      // An absolute target names the host it addresses: another host's is refused like its Host.
      {"GET", "http://example.com/api/stats", 403, "", "host \"example.com\" is not served here"},
      {"GET", "http://example.com", 403, "", "host \"example.com\" is not served here"},
      {"GET", "http://u:p@example.com:80/", 403, "", "host \"example.com\" is not served here"},
      {"CONNECT", "example.com:443", 403, "", "host \"example.com\" is not served here"},
      // A path holding a byte that a URL path cannot hold as it is ('"', '{', '#', beyond ASCII) is
      // decoded and escaped afresh before cleaning: its escaped slashes and dots become plain ones.
      {"GET", "/x/%2e%2e/é/", 307, "/%C3%A9/", ""},
      {"GET", "/%2e%2e/\"/../api/retry", 307, "/api/retry", ""},
      {"GET", "/api%2F\"/..%2Fretry", 307, "/api/retry", ""},
      {"GET", "/api/%2e/retry{", 307, "/api/retry%7B", ""},
      {"GET", "/api/%2e/retry!", 200, "", "<!DOCTYPE html>"},
      {"GET", "/x/%2F/[]/.", 307, "/x/%2F/%5B%5D", ""},
      {"GET", "/x/%2F/é", 307, "/x/%C3%A9", ""},
      {"GET", "/x/%25/é", 200, "", "<!DOCTYPE html>"},
      {"GET", "/x/%41#/.", 307, "/x/A%23", ""},
      {"GET", "/a%2F..%2F#/../api/switch", 307, "/api/switch", ""},
      // CONNECT is not cleaned; a bare host and port has no path to route.
      {"CONNECT", "/api/../api/retry", 200, "", "<!DOCTYPE html>"},
      {"CONNECT", "/api%2Fretry", 200, "", "<!DOCTYPE html>"},
      {"CONNECT", "localhost:443", 404, "", "404 page not found\n"},
      {"CONNECT", "/api/switch", 400, "", "coll must be faculty or student\n"},
      {"CONNECT", "//api/retry", 200, "", "<!DOCTYPE html>"},
      // Read as an authority, "http://localhost" names the host "http:", which is not served.
      {"CONNECT", "http://localhost", 403, "", "host \"http\" is not served here"},
      {"CONNECT", "/x/%2e%2e/retry", 200, "", "<!DOCTYPE html>"},
      {"CONNECT", "/", 200, "", "<!DOCTYPE html>"},
      {"CONNECT", "/%zz", 400, "", "400 Bad Request"},
      {"CONNECT", "localhost:443/api/switch", 400, "", "coll must be faculty or student\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The test sets only the method and no Host header. Path and query come from the target, and
    // the host refusals in the table come from the host that the target names.
    Request r;
    r.method = c.method;
    Response w = dispatch(hooks, r, c.target);
    EXPECT_EQ(w.status, c.status);
    // Rows without a location skip this check, so they do not prove that the header is absent.
    if (!c.location.empty()) {
      EXPECT_EQ(w.header("Location"), c.location);
    }
    // Only the start is compared, because the index page and some error texts go on past what the
    // row gives. An empty bodyStart matches any body, so the redirect rows leave theirs unchecked.
    EXPECT_TRUE(w.body.text().starts_with(c.bodyStart)) << w.body;
  }
}

// The steps share one app and run in order, so each row's active value also depends on the rows
// before it. The two refused steps expect "faculty", left there by the second step. The value is
// decoded but not trimmed, so "student%20" is refused for its trailing space. With coll given
// twice, the first one counts.
TEST(Switch, ChangesActiveCollectionOnlyForTheTwoNames) {
  auto app = makeTestApp("other");
  ASSERT_TRUE(app);
  // The request is reused for every step with only its query replaced. It has no headers during
  // the loop, so the origin check lets it through.
  Request r;
  r.method = "POST";
  r.path = "/api/switch";
  struct Step {
    std::string query;
    int status;
    std::string body, active;
  };
  const std::vector<Step> steps = {
      {"coll=student", 200, "student\n", "student"},
      {"coll=faculty", 200, "faculty\n", "faculty"},
      {"coll=", 400, "coll must be faculty or student\n", "faculty"},
      {"coll=student%20", 400, "coll must be faculty or student\n", "faculty"},
      {"coll=student&coll=faculty", 200, "student\n", "student"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.query);
    r.rawQuery = s.query;
    Response w;
    // Calling the handler directly leaves out routing and the host check of dispatch, so the
    // result depends only on the handler, the request and the app.
    handleAPISwitch(*app, w, r);
    EXPECT_EQ(w.status, s.status);
    EXPECT_EQ(w.body, s.body);
    EXPECT_EQ(app->activeColl(), s.active);
    // A success reply leaves the content type to the server's plain-text default.
    if (s.status == 200) {
      EXPECT_FALSE(w.header("Content-Type").has_value());
    }
  }
  // The query is valid and would change the active collection from "student" to "faculty", so the
  // unchanged value below shows that the origin is checked before anything is switched.
  r.headers = {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}};
  r.rawQuery = "coll=faculty";
  Response w;
  handleAPISwitch(*app, w, r);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(app->activeColl(), "student");
}

TEST(DashboardUrl, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":8080", "http://localhost:8080/"},    {":0", "http://localhost:0/"},
      {"0.0.0.0:80", "http://localhost:80/"}, {"127.0.0.1:9000", "http://127.0.0.1:9000/"},
      {"[::1]:9000", "http://[::1]:9000/"},
  };
  for (const auto& [addr, url] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(dashboardUrl(addr), url);
  }
}

// Port 0 asks the system to pick a free port, so the address alone cannot give a URL that opens.
// An empty port is treated the same way. With "[::]:0" and bound port 65535, the wildcard host
// becomes localhost and the port becomes 65535. A named host such as myhost.example stays and only
// its port is replaced.
TEST(DashboardUrl, NamesTheBoundPort) {
  struct Case {
    std::string addr;
    // The port the listener really got. The type covers the full range up to 65535, which one row
    // uses.
    unsigned short bound;
    std::string url;
  };
  const std::vector<Case> cases = {
      {":0", 41234, "http://localhost:41234/"},
      {":", 41234, "http://localhost:41234/"},
      {":8080", 8080, "http://localhost:8080/"},
      {"0.0.0.0:0", 5, "http://localhost:5/"},
      {"[::]:0", 65535, "http://localhost:65535/"},
      {"127.0.0.1:", 1024, "http://127.0.0.1:1024/"},
      {"127.0.0.1:0", 40000, "http://127.0.0.1:40000/"},
      {"[::1]:0", 40000, "http://[::1]:40000/"},
      {"myhost.example:0", 40000, "http://myhost.example:40000/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(dashboardUrl(c.addr, c.bound), c.url);
  }
}

}  // namespace
}  // namespace monitor
