// Where one request ends and the next begins, as Go's net/http decides it: the same bytes go to
// the monitor and to a reference server on net/http (tools/httpref), and both must run the same
// requests and refuse the same ones. A request smuggled in a body that the monitor once read as
// no body never runs, with or without sign-in.

#include <fstream>

#include "api_fixture.hpp"
#include "auth/credentials.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The statuses of the replies in a raw exchange, in order.
std::vector<int> statusesOf(const std::string& received) {
  std::vector<int> out;
  for (size_t at = 0; (at = received.find("HTTP/1.", at)) != std::string::npos; ++at) {
    const bool lineStart = at == 0 || received[at - 1] == '\n';
    if (!lineStart || at + 12 > received.size() || received[at + 8] != ' ') continue;
    const std::string code = received.substr(at + 9, 3);
    if (code.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(code));
  }
  return out;
}

std::string show(const std::vector<int>& statuses) {
  std::string s = "[";
  for (int v : statuses) s += (s.size() > 1 ? ", " : "") + std::to_string(v);
  return s + "]";
}

const std::string kHost = "Host: 127.0.0.1\r\n";
// A request that always runs: it follows each case, so that what the case leaves unread on the
// connection (a body taken for a request) shows as a request that runs.
const std::string kNext = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string post(const std::string& fields, const std::string& body = "",
                 const std::string& version = "HTTP/1.1") {
  return "POST /healthz " + version + "\r\n" + kHost + fields + "\r\n" + body;
}

struct FramingCase {
  std::string name;
  std::string bytes;
  std::vector<int> go;  // what net/http answers, as tools/httpref showed it (Go 1.26)
  // Where the monitor is deliberately stricter than Go: what it answers instead.
  std::vector<int> stricter = {};
  std::string firstBody = {};  // the monitor's first reply body, where it matters
};

const std::vector<FramingCase>& framingCases() {
  static const std::vector<FramingCase> cases = {
      // Only "chunked" is a transfer coding, on exactly one field line.
      {"xchunked",
       post("Transfer-Encoding: xchunked\r\n") + kNext,
       {501},
       {},
       "Unsupported transfer encoding\n"},
      {"identity", post("Transfer-Encoding: identity\r\n") + kNext, {501}},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n") + kNext, {501}},
      {"empty coding", post("Transfer-Encoding: \r\n") + kNext, {501}},
      {"gzip with a length",
       post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc") + kNext,
       {501}},
      {"two coding lines",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n") + kNext,
       {501}},
      {"chunked",
       post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") + kNext,
       {200, 200}},
      {"CHUNKED",
       post("Transfer-Encoding: CHUNKED\r\n", "3\r\nabc\r\n0\r\n\r\n") + kNext,
       {200, 200}},
      // With chunked coding a length is checked, then set aside.
      {"chunked and a length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "3\r\nabc\r\n0\r\n\r\n") + kNext,
       {200, 200}},
      {"a length and chunked",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") + kNext,
       {200, 200}},
      {"chunked and a bad length",
       post("Transfer-Encoding: chunked\r\nContent-Length: x\r\n", "3\r\nabc\r\n0\r\n\r\n") + kNext,
       {400}},
      // HTTP/1.0 knows no transfer coding: the field is ignored.
      {"chunked on HTTP/1.0",
       post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "abc", "HTTP/1.0"),
       {200}},
      {"xchunked on HTTP/1.0", post("Transfer-Encoding: xchunked\r\n", "", "HTTP/1.0"), {200}},
      // Lengths.
      {"the same length twice",
       post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc") + kNext,
       {200, 200}},
      {"two lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd") + kNext, {400}},
      {"a list of lengths", post("Content-Length: 3, 3\r\n", "abc") + kNext, {400}},
      {"a signed length", post("Content-Length: +3\r\n", "abc") + kNext, {400}},
      {"a negative length", post("Content-Length: -1\r\n") + kNext, {400}},
      {"an empty length", post("Content-Length: \r\n") + kNext, {400}},
      {"leading zeros", post("Content-Length: 003\r\n", "abc") + kNext, {200, 200}},
      {"blanks around", post("Content-Length:  3 \r\n", "abc") + kNext, {200, 200}},
      {"a length beyond 63 bits", post("Content-Length: 9223372036854775808\r\n") + kNext, {400}},
      // Host.
      {"no Host",
       "GET /healthz HTTP/1.1\r\n\r\n" + kNext,
       {400},
       {},
       "400 Bad Request: missing required Host header\n"},
      {"no Host on HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", {200}},
      {"two Hosts",
       "GET /healthz HTTP/1.1\r\n" + kHost + "Host: evil.example\r\n\r\n" + kNext,
       {400},
       {},
       "400 Bad Request\n"},
      {"Host with userinfo",
       "GET /healthz HTTP/1.1\r\nHost: localhost:80@evil.com\r\n\r\n" + kNext,
       {400},
       {},
       "400 Bad Request: malformed Host header\n"},
      {"Host with a blank", "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n" + kNext, {400}},
      {"Host with a path", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1/x\r\n\r\n" + kNext, {400}},
      {"Host with a port",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n" + kNext,
       {200, 200}},
      // Go takes any port bytes; a port is digits.
      {"Host with a port of letters",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:abc\r\n\r\n" + kNext,
       {200, 200},
       {400},
       "400 Bad Request: malformed Host header\n"},
      // Go reads lines that end in a bare LF; the monitor's parser refuses them.
      {"bare LF", "GET /healthz HTTP/1.1\nHost: 127.0.0.1\n\n" + kNext, {200, 200}, {400}},
      {"a folded field",
       "GET /healthz HTTP/1.1\r\n" + kHost + "X-A: a\r\n b\r\n\r\n" + kNext,
       {200, 200}},
      // Go's order: a second Host before the coding, the coding before a missing Host.
      {"two Hosts and a bad coding",
       "POST /healthz HTTP/1.1\r\n" + kHost + kHost + "Transfer-Encoding: x\r\n\r\n",
       {400}},
      {"no Host and a bad coding", "POST /healthz HTTP/1.1\r\nTransfer-Encoding: x\r\n\r\n", {501}},
      {"no Host and a bad length",
       "POST /healthz HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       {400},
       {},
       "400 Bad Request\n"},
  };
  return cases;
}

// Reads "listening on 127.0.0.1:PORT" from the reference server.
int startReference(ChildProcess& ref) {
  auto line = ref.readStdoutLine(30s);
  if (!line) return 0;
  const auto colon = line->rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(line->substr(colon + 1));
}

TEST_F(ApiTest, FramesRequestsAsGoDoes) {
  auto& m = startMonitor();
  ChildProcess ref({.program = HTTPREF_BINARY});
  const int refPort = startReference(ref);
  ASSERT_NE(refPort, 0);
  for (const auto& c : framingCases()) {
    SCOPED_TRACE(c.name);
    const auto fromGo = rawExchange(refPort, c.bytes);
    const auto fromMonitor = rawExchange(m.port(), c.bytes);
    // The table is what net/http does; a Go that reads otherwise shows here first.
    EXPECT_EQ(show(statusesOf(fromGo.received)), show(c.go)) << fromGo.received;
    const auto& expected = c.stricter.empty() ? c.go : c.stricter;
    EXPECT_EQ(show(statusesOf(fromMonitor.received)), show(expected)) << fromMonitor.received;
    // A refusal ends the connection: nothing after it is read as a request.
    EXPECT_TRUE(fromMonitor.closed);
    if (!c.firstBody.empty()) {
      const auto bodyAt = fromMonitor.received.find("\r\n\r\n");
      ASSERT_NE(bodyAt, std::string::npos);
      EXPECT_EQ(fromMonitor.received.substr(bodyAt + 4, c.firstBody.size()), c.firstBody);
    }
  }
  EXPECT_TRUE(m.process().running());
}

// The bytes a review sent: a body that was read as none held a switch, which then ran.
TEST_F(ApiTest, ASmuggledRequestNeverRuns) {
  auto& m = startMonitor();
  const std::string smuggled =
      "GET /api/switch?coll=student HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (const std::string coding : {"xchunked", "identity", "chunked, identity", "gzip", " x"}) {
    SCOPED_TRACE(coding);
    for (const std::string length : {"", "Content-Length: 5\r\n"}) {
      const std::string bytes = "POST /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length +
                                "Transfer-Encoding: " + coding + "\r\n\r\n" + smuggled;
      auto ex = rawExchange(m.port(), bytes);
      EXPECT_EQ(show(statusesOf(ex.received)), "[501]") << ex.received;
      EXPECT_TRUE(ex.closed);
    }
  }
  EXPECT_TRUE(m.get("/api/stats-all").body.starts_with(R"({"active":"faculty",)"));
  EXPECT_EQ(m.log().find("action switch"), std::string::npos) << m.log();
}

// Behind a proxy that shares its upstream connections, the bytes after a smuggling prefix are the
// next user's request: it must not run under that user's sign-in.
TEST_F(ApiTest, ASmuggledPrefixDoesNotActAsTheNextUser) {
  TempDir dir;
  ASSERT_TRUE(monitor::initCrypto());
  const std::string users = dir.path() + "/users";
  { std::ofstream(users) << "alice:operator:" << *monitor::hashPassword("op-secret") << "\n"; }
  auto& m = startMonitor({"-users", users});
  const std::string alice = "Authorization: Basic " + monitor::encodeBase64("alice:op-secret");
  const std::string prefix =
      "POST /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n"
      "GET /api/switch?coll=student HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Ignore: ";
  const std::string nextUser = "GET /api/stats-all HTTP/1.1\r\nHost: 127.0.0.1\r\n" + alice +
                               "\r\nConnection: close\r\n\r\n";
  auto ex = rawExchange(m.port(), prefix + nextUser);
  EXPECT_EQ(show(statusesOf(ex.received)), "[501]") << ex.received;
  auto after =
      httpRequest(m.port(), "GET", "/api/stats-all",
                  {{"Authorization", "Basic " + monitor::encodeBase64("alice:op-secret")}});
  EXPECT_TRUE(after.body.starts_with(R"({"active":"faculty",)")) << after.body;
  EXPECT_EQ(m.log().find("action switch"), std::string::npos) << m.log();
}

}  // namespace
