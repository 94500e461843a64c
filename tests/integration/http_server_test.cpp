// The HTTP server on the wire: keep-alive, methods, redirects and the limits on what a client
// sends.

#include <map>
#include <thread>

#include "api_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Each test starts a monitor process with startMonitor(), sends it requests over a socket and
// compares the replies with exact text. Where bytes must arrive as written (several requests in
// one string, malformed or oversized input, CONNECT), rawExchange sends them and returns the raw
// stream, which countOf searches; elsewhere m.get and httpRequest return a parsed reply. Side
// effects are read back through /api/stats-all, whose first field names the active collection, so
// a refused or redirected switch shows as an unchanged name. Cases in a table share one monitor,
// so state left by one case carries into the next unless the loop resets it.
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(ApiTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto& m = startMonitor();
  // All three requests go out at once, and only the last asks for the connection to be closed.
  // BREW is no HTTP method, yet the switch route must answer it as it answers GET.
  const std::string req =
      "GET /api/switch?coll=student HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "BREW /api/switch?coll=faculty HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "HEAD /api/switch?coll=student HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto ex = rawExchange(m.port(), req);
  EXPECT_TRUE(ex.closed);
  // Three status lines, one for each request, show that none was dropped or refused.
  EXPECT_EQ(countOf(ex.received, "HTTP/1.1 200 OK\r\n"), 3) << ex.received;
  // The blank line before the name ties the match to the start of a body, so a name within a
  // header would not count.
  EXPECT_NE(ex.received.find("\r\n\r\nstudent\n"), std::string::npos);
  EXPECT_NE(ex.received.find("\r\n\r\nfaculty\n"), std::string::npos);
  // The HEAD reply has the headers of the body it does not send.
  EXPECT_TRUE(ex.received.ends_with("\r\n\r\n")) << ex.received;
  EXPECT_EQ(countOf(ex.received, "Content-Type: text/plain; charset=utf-8\r\n"), 3);
  // The order of the switches is student, faculty, student, so finding student here proves that
  // HEAD performed the switch too. The compared prefix is 20 characters long for either name, as
  // both have seven letters.
  EXPECT_EQ(m.get("/api/stats-all").body.substr(0, 20), "{\"active\":\"student\",");
}

TEST_F(ApiTest, RedirectsUncleanPathsKeepingTheQuery) {
  auto& m = startMonitor();
  // Each pair is the target sent and the Location expected. Double slashes collapse and dot
  // segments are resolved, while a trailing slash survives: "/x//y/" becomes "/x/y/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//api/switch?coll=student", "/api/switch?coll=student"},
      {"/api/../api/./rows", "/api/rows"},
      {"/x//y/", "/x/y/"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    auto reply = m.get(target);
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("location"), location);
  }
  // The first target was a switch to student. The collection is still faculty, so a redirect
  // answers in place of the route and does not run it.
  EXPECT_EQ(m.get("/api/stats-all").body.substr(0, 20), "{\"active\":\"faculty\",");
}

TEST_F(ApiTest, EscapedPathsAndAbsoluteTargetsOnTheWire) {
  auto& m = startMonitor();
  // A case fills in either location or bodyStart; the one left empty is not checked.
  struct Case {
    std::string target;
    int status;
    std::string location;   // for redirects
    std::string bodyStart;  // otherwise
  };
  // A 200 with the HTML page means that the path matched no API route and fell through to the
  // dashboard, while the stats JSON means that the escape was decoded and the route found. In
  // redirects the expected hex is upper case in the path (%C3%A9) but lower case in the query
  // (%c3%a9). Host and scheme of an absolute target are dropped, and an empty path becomes "/".
  const std::vector<Case> cases = {
      // An escaped slash stays in its segment; escaped dots are no dot segments.
      {"/api%2Fstats-all", 200, "", "<!DOCTYPE html>"},
      {"/api/%2e/stats-all", 200, "", "<!DOCTYPE html>"},
      {"/%2e%2e/api/stats-all", 200, "", "<!DOCTYPE html>"},
      {"/api/stats%2Dall", 200, "", "{\"active\":\"faculty\","},
      {"/x/!'()*/.", 307, "/x/%21%27%28%29%2A", ""},
      {"/x/%21%2F/./", 307, "/x/%21%2F/", ""},
      {"/x/\xC3\xA9/./", 307, "/x/%C3%A9/", ""},
      {"/x/%2e%2e/\xC3\xA9/", 307, "/%C3%A9/", ""},
      {"/a/./b?q=\xC3\xA9", 307, "/a/b?q=%c3%a9", ""},
      {"http://localhost", 307, "/", ""},
      {"http://localhost?coll=student", 307, "/?coll=student", ""},
      {"HTTP://localhost:80/api/stats-all", 200, "", "{\"active\":\"faculty\","},
      {"http://localhost:x/", 400, "", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = m.get(c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.location.empty()) {
      EXPECT_EQ(reply.header("location"), c.location);
    }
    // With an empty bodyStart this compares two empty strings, so redirects pass whatever their
    // body is.
    EXPECT_EQ(reply.body.substr(0, c.bodyStart.size()), c.bodyStart);
  }
  // CONNECT: a host and port has no path to route; a path is routed as sent, uncleaned.
  for (const auto& [target, statusLine] : std::vector<std::pair<std::string, std::string>>{
           {"localhost:443", "HTTP/1.1 404 "},
           {"/api/../api/stats-all", "HTTP/1.1 200 "},
       }) {
    SCOPED_TRACE(target);
    auto ex =
        rawExchange(m.port(), "CONNECT " + target +
                                  " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ex.received.starts_with(statusLine)) << ex.received;
    // The second target would be redirected under GET, as it is not clean; the absence of a
    // Location shows that CONNECT skips that step.
    EXPECT_EQ(countOf(ex.received, "\r\nLocation: "), 0) << ex.received;
  }
}

TEST_F(ApiTest, RefusesOversizedAndMalformedRequests) {
  auto& m = startMonitor();
  struct Case {
    std::string name;
    std::string bytes;
    std::string statusLine;
  };
  // 1100 * 1024 is 1,126,400 bytes, just above the 1 MiB (1,048,576 bytes) that a header may take.
  const std::string big(1100 * 1024, 'a');
  // The body case declares 2,000,000 bytes but sends three, so the refusal has to come from the
  // declared length alone. The chunked case declares no total: its first chunk is 0x100000 bytes,
  // exactly 1 MiB, and the 16 bytes of the second take it over the limit. The 60 KiB header is the
  // counterpart that must still be served.
  const std::vector<Case> cases = {
      {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"header of 60 KiB, within the limit",
       "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Big: " +
           std::string(60 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 200 "},
      {"body over 1 MiB",
       "POST /api/retry?srNo=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\nabc",
       "HTTP/1.1 413 "},
      {"chunked body over 1 MiB",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(0x100000, 'b') + "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 "},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = rawExchange(m.port(), c.bytes);
    EXPECT_TRUE(ex.received.starts_with(c.statusLine)) << ex.received.substr(0, 200);
    // The two requests that carry Connection: close asked for this; after the other refusals the
    // server has to end the connection by itself.
    EXPECT_TRUE(ex.closed);
  }
  // The same process took every bad request, so it must still be alive and answer a new one.
  EXPECT_TRUE(m.process().running());
  EXPECT_EQ(m.get("/api/switch?coll=student").status, 200);
}

// A page of another site whose name points at this machine sends its own name as Host and a
// matching Origin: no route answers it, the page and the rows included, and nothing changes.
TEST_F(ApiTest, AnswersOnlyForThisMachinesHostNames) {
  auto& m = startMonitor();
  // The address in this row is the marker looked for in refused replies, and its failed status
  // gives the retry below something to change.
  mongo->insertJson(
      "faculty",
      {R"({"_id": 1, "firstName": "Ada", "email": "ada@example.org", "status": "failed"})"});
  const std::string port = std::to_string(m.port());
  struct Case {
    std::string host;
    bool served;
    std::string named;  // the host the refusal names
  };
  // The name in the refusal comes without port and trailing dot and in lower case, as the second
  // case shows. The third has localhost as its first label only, which must not be enough to be
  // served.
  const std::vector<Case> cases = {
      {"attacker.example:" + port, false, "attacker.example"},
      {"Attacker.Example.:" + port, false, "attacker.example"},
      {"localhost.attacker.example:" + port, false, "localhost.attacker.example"},
      {"127.0.0.1:" + port, true, ""},
      {"localhost:" + port, true, ""},
      {"[::1]:" + port, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Origin agrees with Host in each case, so a check that merely compares the two would let the
    // request pass; the refusal has to rest on the host name itself.
    const std::map<std::string, std::string> headers = {{"Host", c.host},
                                                        {"Origin", "http://" + c.host}};
    // The switch comes last, so the rows are read while faculty, which holds the marker row, is
    // active.
    for (const std::string target : {"/", "/api/rows", "/api/stats", "/api/switch?coll=student"}) {
      SCOPED_TRACE(target);
      auto reply = httpRequest(m.port(), "GET", target, headers);
      ASSERT_TRUE(reply.ok);
      if (c.served) {
        EXPECT_EQ(reply.status, 200);
      } else {
        EXPECT_EQ(reply.status, 403);
        EXPECT_TRUE(reply.body.starts_with("host \"" + c.named + "\" is not served here"))
            << reply.body;
        EXPECT_EQ(reply.body.find("ada@example.org"), std::string::npos);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
      }
    }
    // Student is active here exactly when the switch at the end of the loop was served.
    EXPECT_TRUE(
        m.get("/api/stats-all")
            .body.starts_with(c.served ? R"({"active":"student",)" : R"({"active":"faculty",)"));
    // The retry works on the active collection. Without this switch back, a served case would look
    // for the row in student and find nothing.
    EXPECT_EQ(m.get("/api/switch?coll=faculty").status, 200);
    auto retry = httpRequest(m.port(), "POST", "/api/retry?srNo=1", headers);
    EXPECT_EQ(retry.status, c.served ? 200 : 403);
    // field() gives the value as JSON text, so the quotes belong to the expected string.
    EXPECT_EQ(mongo->field("faculty", 1, "status"), c.served ? "\"pending\"" : "\"failed\"");
    // A served retry leaves the row pending, so it is seeded afresh; otherwise the next case could
    // not tell a refused retry from one that ran.
    mongo->drop("faculty");
    mongo->insertJson(
        "faculty",
        {R"({"_id": 1, "firstName": "Ada", "email": "ada@example.org", "status": "failed"})"});
  }
}

// A reply that cannot be sent (here a redirect whose Location is longer than a header field may
// be: each byte beyond ASCII is escaped as three, so a request within the header limit gets one)
// ends its own connection with one log line; the process and its other connections go on.
TEST_F(ApiTest, AFailureWhileSendingEndsOnlyThatConnection) {
  auto& m = startMonitor();
  // The double slash makes the path unclean and so calls for a redirect. Its 25 * 1024 bytes grow
  // to 76,800 in the Location, since each 0xff is written as %FF.
  const std::string longPath = "//" + std::string(25 * 1024, '\xff');
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The second case puts a good request first, so the failure strikes a connection that has
  // already carried a complete reply.
  const std::vector<Case> cases = {
      {"alone", "GET " + longPath + " HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"after a served request on the same connection",
       "GET /api/switch?coll=student HTTP/1.1\r\nHost: localhost\r\n\r\nGET " + longPath +
           " HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over the whole test, so each case measures its own increase from this count.
    auto before = countOf(m.log(), "closed after a failure");
    auto ex = rawExchange(m.port(), c.bytes);
    EXPECT_TRUE(ex.closed);
    // The failed reply must not reach the client even in part: not so much as its status line may
    // appear.
    EXPECT_EQ(ex.received.find("HTTP/1.1 307"), std::string::npos);
    // The log line may turn up after the client has seen the connection close, so the test polls
    // for up to ten seconds and stops early if the process has died.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (countOf(m.log(), "closed after a failure") == before && m.process().running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(m.process().running());
    EXPECT_EQ(m.get("/api/switch?coll=faculty").status, 200);
    // One more line, not at least one: a failure that is logged twice breaks the test here.
    EXPECT_EQ(countOf(m.log(), "closed after a failure"), before + 1) << m.log();
  }
  // The start-up line and one line per failure, besides the action log's lines of the switches.
  EXPECT_EQ(logLinesBesidesActions(m.log()), 3) << m.log();
}

}  // namespace

namespace {

// The monitor starts on "other", a name that the switch route does not accept, so a refused switch
// can be told from one that fell back to faculty or student.
TEST_F(ApiTest, SwitchRepliesExactly) {
  auto& m = startMonitor({"-coll", "other"});
  // The active field is the collection expected after the request, and it depends on the cases
  // before it.
  struct Case {
    std::string method, target;
    int status;
    std::string body, active;
  };
  // The order matters: the first three are refused and leave "other", the next two switch, and the
  // last shows that "other" cannot be chosen again by request and that faculty stays. Names are
  // case-sensitive, so "Student" is refused.
  const std::vector<Case> cases = {
      {"GET", "/api/switch?coll=Student", 400, "coll must be faculty or student\n", "other"},
      {"POST", "/api/switch?coll=", 400, "coll must be faculty or student\n", "other"},
      {"GET", "/api/switch", 400, "coll must be faculty or student\n", "other"},
      {"PUT", "/api/switch?coll=student", 200, "student\n", "student"},
      {"GET", "/api/switch?coll=faculty", 200, "faculty\n", "faculty"},
      {"GET", "/api/switch?coll=other", 400, "coll must be faculty or student\n", "faculty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = httpRequest(m.port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    // Every reply, a success too, is never to be read as another type than the one sent.
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
    EXPECT_TRUE(m.get("/api/stats-all").body.starts_with("{\"active\":\"" + c.active + "\","));
  }
}

}  // namespace
