/*
 * Calls dispatch directly with a method and a raw request target, and checks the status, the
 * Location header and the start of the body that come back. One table drives everything: a loop
 * hands its rows to dispatch with hooks built once from a test app. Together the rows fix both the
 * individual answers and the order of the stages, in which the host check comes before the
 * path-cleaning redirect, and that comes before routing and the checks of method and query.
 */
#include "http/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_app.hpp"

namespace monitor {
namespace {

TEST(Dispatch, RoutesRedirectsAndRefusals) {
  auto app = makeTestApp();
  // Must be an ASSERT: it leaves the test at once on a null app, which the next line would
  // otherwise dereference.
  ASSERT_TRUE(app);
  const ServerHooks hooks = testHooks(*app);
  // Each row is one request and its expected answer. When adding path rows, note that one
  // unescaped byte changes how the whole path is read: "/x/%2e%2E/./" keeps its escaped dots and
  // goes to "/x/%2e%2E/", but in "/x/%2e%2e/é/" the é forces decoding, so the dots climb out of
  // "/x" and the result is "/%C3%A9/". Decoding alone causes no redirect: "/x/%25/é" decodes to a
  // path that is already clean and gets 200, while "/x/%2F/é" decodes to repeated slashes and gets
  // 307.
  struct Case {
    // The method is compared with its case, so "post" is refused with "POST only". The target is
    // written as the client sends it, escapes undecoded and any scheme and host included.
    std::string method, target;
    int status;
    // Left empty, it switches the header check off, so a redirect row has to give its Location.
    std::string location;  // for redirects
    // Only a prefix, so a row may stop early: "missing srNo" accepts the full message with its
    // usage hint.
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
    // The method belongs in the trace because some targets occur under two methods with different
    // meaning: "/api/switch" is listed for both GET and CONNECT.
    SCOPED_TRACE(c.method + " " + c.target);
    // A new Request for each row keeps anything set for one row from reaching the next. Only the
    // method is filled in and no Host header is added, so the host named in a 403 row comes from
    // the target itself.
    Request r;
    r.method = c.method;
    Response w = dispatch(hooks, r, c.target);
    EXPECT_EQ(w.status, c.status);
    if (!c.location.empty()) {
      // The comparison is exact, down to the case of escapes: an é in the path is expected as
      // %C3%A9, but in the query as %c3%a9. It also fixes what happens to a bare "?", which is
      // dropped from "/a/./b?".
      EXPECT_EQ(w.header("Location"), c.location);
    }
    // An empty bodyStart matches every body, so the redirect rows leave theirs unchecked. The body
    // is printed on failure, since the bare true or false of starts_with would not show what was
    // served.
    EXPECT_TRUE(w.body.text().starts_with(c.bodyStart)) << w.body;
  }
}

}  // namespace
}  // namespace monitor
