// The HTTP server on the wire: keep-alive, methods, redirects and the limits on what a client sends.

#include <regex>
#include <thread>

#include "api_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(ApiTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto& m = startMonitor();
  const std::string req = "GET /api/switch?coll=student HTTP/1.1\r\nHost: x\r\n\r\n"
                          "BREW /api/switch?coll=faculty HTTP/1.1\r\nHost: x\r\n\r\n"
                          "HEAD /api/switch?coll=student HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto ex = rawExchange(m.port(), req);
  EXPECT_TRUE(ex.closed);
  EXPECT_EQ(countOf(ex.received, "HTTP/1.1 200 OK\r\n"), 3) << ex.received;
  EXPECT_NE(ex.received.find("\r\n\r\nstudent\n"), std::string::npos);
  EXPECT_NE(ex.received.find("\r\n\r\nfaculty\n"), std::string::npos);
  // The HEAD reply has the headers of the body it does not send.
  EXPECT_TRUE(ex.received.ends_with("\r\n\r\n")) << ex.received;
  EXPECT_EQ(countOf(ex.received, "Content-Type: text/plain; charset=utf-8\r\n"), 3);
  EXPECT_EQ(m.get("/api/stats-all").body.substr(0, 20), "{\"active\":\"student\",");
}

TEST_F(ApiTest, RedirectsUncleanPathsKeepingTheQuery) {
  auto& m = startMonitor();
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
  EXPECT_EQ(m.get("/api/stats-all").body.substr(0, 20), "{\"active\":\"faculty\",");
}

TEST_F(ApiTest, RefusesOversizedAndMalformedRequests) {
  auto& m = startMonitor();
  struct Case {
    std::string name;
    std::string bytes;
    std::string statusLine;
  };
  const std::string big(1100 * 1024, 'a');
  const std::vector<Case> cases = {
      {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"body over 1 MiB", "POST /api/retry?srNo=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nabc", "HTTP/1.1 413 "},
      {"chunked body over 1 MiB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(0x100000, 'b') +
           "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 "},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = rawExchange(m.port(), c.bytes);
    EXPECT_TRUE(ex.received.starts_with(c.statusLine)) << ex.received.substr(0, 200);
    EXPECT_TRUE(ex.closed);
  }
  EXPECT_TRUE(m.process().running());
  EXPECT_EQ(m.get("/api/switch?coll=student").status, 200);
}

// A reply that cannot be sent (here a redirect whose Location is longer than a header field may
// be) ends its own connection with one log line; the process and its other connections go on.
TEST_F(ApiTest, AFailureWhileSendingEndsOnlyThatConnection) {
  auto& m = startMonitor();
  const std::string longPath = "//" + std::string(70 * 1024, 'a');
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"alone", "GET " + longPath + " HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"after a served request on the same connection",
       "GET /api/switch?coll=student HTTP/1.1\r\nHost: localhost\r\n\r\nGET " + longPath +
           " HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = countOf(m.log(), "closed after a failure");
    auto ex = rawExchange(m.port(), c.bytes);
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(ex.received.find("HTTP/1.1 307"), std::string::npos);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (countOf(m.log(), "closed after a failure") == before && m.process().running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(m.process().running());
    EXPECT_EQ(m.get("/api/switch?coll=faculty").status, 200);
    EXPECT_EQ(countOf(m.log(), "closed after a failure"), before + 1) << m.log();
  }
  EXPECT_EQ(countOf(m.log(), "\n"), 3) << m.log();  // the start-up line and one line per failure
}

}  // namespace

namespace {

TEST_F(ApiTest, SwitchRepliesExactly) {
  auto& m = startMonitor({"-coll", "other"});
  struct Case {
    std::string method, target;
    int status;
    std::string body, active;
  };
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
    EXPECT_EQ(reply.header("x-content-type-options"), c.status == 200 ? "" : "nosniff");
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
    EXPECT_TRUE(m.get("/api/stats-all").body.starts_with("{\"active\":\"" + c.active + "\","));
  }
}

}  // namespace
