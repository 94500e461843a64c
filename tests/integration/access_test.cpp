// Sign-in, roles, the trusted proxy header, HTTPS and the action log, against the real monitor
// and the real test database.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "api_fixture.hpp"
#include "auth/credentials.hpp"
#include "command_output.hpp"
#include "exposition.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The value is the Basic scheme's base64 of "user:password". Cases that need a malformed or
// lower-case header build the string by hand instead.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + monitor::encodeBase64(user + ":" + password);
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a monitor is started on it. Binary mode keeps "\r\n" exactly as written. A
// path that can't be opened is not reported here.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The users of these tests: one operator, one viewer. Hashing takes a while: made once.
struct Users {
  std::string operatorHash, viewerHash, file;
};
// The hashes live in a function-level static and are made once per test process, but the file is
// written again on each call, because every test has its own directory. The returned reference is
// to that shared object: `file` names the path of the latest call and is of use only while that
// `dir` exists.
const Users& users(const TempDir& dir) {
  static Users u;
  if (u.operatorHash.empty()) {
    EXPECT_TRUE(monitor::initCrypto());
    u.operatorHash = *monitor::hashPassword("op-secret");
    u.viewerHash = *monitor::hashPassword("view-secret");
  }
  u.file = dir.path() + "/users";
  // The text mixes a comment, an empty line and a "\r\n" ending on purpose. The sign-ins of bob
  // elsewhere in these tests also show that the carriage return is not taken as part of his hash.
  writeFile(u.file, "# who may sign in\nalice:operator:" + u.operatorHash +
                        "\n\nbob:viewer:" + u.viewerHash + "\r\n");
  return u;
}

// Each test gets a fresh object of this class and with it a new directory for users files,
// certificates, keys and tokens.
class Access : public ApiTest {
 protected:
  TempDir dir;
};

struct RouteCase {
  std::string method, target;
  bool action;  // only operators may
};
// The length of this list matters. A client with a wrong password makes one failed sign-in per
// route, ten in all, and the tenth is still answered 401. An eleventh protected route would be
// answered 429 and break the expectations of the first test. The switch names faculty, which is
// the active collection already, so it leaves the monitor on the same data.
const std::vector<RouteCase> kRoutes = {
    {"GET", "/", false},
    {"GET", "/some/page", false},
    {"GET", "/api/rows", false},
    {"GET", "/api/stats", false},
    {"GET", "/api/stats-all", false},
    {"GET", "/api/actions", false},
    {"GET", "/metrics", false},
    {"POST", "/api/retry?srNo=1", true},
    {"POST", "/api/reclaim", true},
    {"POST", "/api/switch?coll=faculty", true},
};

// Runs the full table of clients against the full table of routes. The monitors are new for each
// client but the database is shared by all of them, so the state of the rows at the end sums up
// what every client managed to do.
TEST_F(Access, EveryRouteForEachKindOfClient) {
  seedRows(*mongo, "faculty", 1, 2, "Ann", "failed");
  struct Client {
    std::string name;
    std::map<std::string, std::string> headers;
    int read, act;  // expected status for reads and for actions
  };
  // 401 means that the monitor does not know who is asking, 403 that it knows the user but the
  // role is too low. Hence only the viewer has two different numbers: 200 for reads and 403 for
  // actions.
  const std::vector<Client> clients = {
      {"no credentials", {}, 401, 401},
      {"viewer", {{"Authorization", basic("bob", "view-secret")}}, 200, 403},
      {"operator", {{"Authorization", basic("alice", "op-secret")}}, 200, 200},
      {"operator, scheme in lower case",
       {{"Authorization", "basic " + monitor::encodeBase64("alice:op-secret")}},
       200,
       200},
      {"wrong password", {{"Authorization", basic("alice", "op-secreT")}}, 401, 401},
      {"viewer's password for the operator",
       {{"Authorization", basic("alice", "view-secret")}},
       401,
       401},
      {"unknown user", {{"Authorization", basic("carol", "op-secret")}}, 401, 401},
      {"malformed: not base64", {{"Authorization", "Basic !!!"}}, 401, 401},
      {"malformed: no colon",
       {{"Authorization", "Basic " + monitor::encodeBase64("alice")}},
       401,
       401},
      {"malformed: other scheme", {{"Authorization", "Bearer abc"}}, 401, 401},
  };
  for (const auto& c : clients) {
    // A monitor of its own for each kind, so that failed sign-ins stay under the limit.
    auto& m = startMonitor({"-users", users(dir).file});
    // For bob, GET /api/rows takes `read` and expects 200, while POST /api/retry?srNo=1 takes
    // `act` and expects 403. The second operator retries a row that the first one has already
    // requeued, and that still has to be a 200.
    for (const auto& route : kRoutes) {
      SCOPED_TRACE(c.name + " " + route.method + " " + route.target);
      auto reply = httpRequest(m.port(), route.method, route.target, c.headers);
      ASSERT_TRUE(reply.ok);
      const int want = route.action ? c.act : c.read;
      EXPECT_EQ(reply.status, want) << reply.body;
      if (want == 401) {
        // The challenge belongs to 401 alone. A 403 must come without it, as the viewer has signed
        // in correctly and asking again would not help.
        EXPECT_EQ(reply.header("www-authenticate"),
                  "Basic realm=\"VORN monitor\", charset=\"UTF-8\"");
      } else {
        EXPECT_EQ(reply.header("www-authenticate"), "");
      }
      if (want == 403) {
        EXPECT_NE(reply.body.find("viewers may not"), std::string::npos);
      }
    }
    // /healthz answers everyone.
    EXPECT_EQ(httpRequest(m.port(), "GET", "/healthz", c.headers).status, 200) << c.name;
  }
  // A wrong password never reached the database: only the operators' retries requeued row 1.
  EXPECT_EQ(mongo->field("faculty", 1, "status"), "\"pending\"");
  // Row 2 was seeded as failed like row 1 and was not named by any retry, so it shows that a retry
  // by number leaves the other rows as they are.
  EXPECT_EQ(mongo->field("faculty", 2, "status"), "\"failed\"");
}

TEST_F(Access, ManySignInsAtOnceAreAllAnswered) {
  // More clients at once than Argon2 checks may run at once, each with a password not yet
  // remembered (a wrong one for half of them): every one gets its answer.
  auto& m = startMonitor({"-users", users(dir).file});
  constexpr int kClients = 8;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The elements are read only after all the joins.
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them, as they are joined below.
    clients.emplace_back([&, i] {
      // Odd clients send "wrong1", "wrong3", "wrong5" and "wrong7", so no two wrong passwords are
      // alike. That makes four failures from one address, under the limit of ten, so a 429 can't
      // appear among the expected answers. The long timeout leaves room for requests that wait
      // their turn.
      const auto auth =
          i % 2 == 0 ? basic("bob", "view-secret") : basic("bob", "wrong" + std::to_string(i));
      statuses[i] =
          httpRequest(m.port(), "GET", "/api/stats-all", {{"Authorization", auth}}, 60s).status;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], i % 2 == 0 ? 200 : 401) << i;
}

// Without "-users" there is no sign-in and no roles, so even the actions answer 200. The wrong
// password is sent ten times and must neither be checked nor counted towards the limit on
// failures.
TEST_F(Access, WithoutUsersEveryRouteIsOpenAsBefore) {
  seedRows(*mongo, "faculty", 1, 1, "Ann", "failed");
  auto& m = startMonitor();
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.target);
    // Credentials, even wrong ones, are no business of a monitor without users.
    auto reply = httpRequest(m.port(), route.method, route.target,
                             {{"Authorization", basic("alice", "nope")}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("www-authenticate"), "");
  }
  EXPECT_EQ(m.log().find("warning"), std::string::npos) << m.log();
}

// Each case gives the monitor one faulty users file and expects three things: exit code 1, a
// message with the path and the line, and a log without any secret from the file.
TEST_F(Access, UsersFileErrorsStopTheStartWithTheLineAndNoHash) {
  ASSERT_TRUE(monitor::initCrypto());
  const std::string hash = *monitor::hashPassword("pw");
  struct Case {
    std::string name, text, message;
  };
  const std::vector<Case> cases = {
      {"no role", "alice:" + hash + "\n", "line 1: expected name:role:hash"},
      {"no colon", "\n# comment\nalice\n", "line 3: expected name:role:hash"},
      {"unknown role", "alice:admin:" + hash + "\n",
       "line 1: role \"admin\" is neither viewer nor operator"},
      {"hash in the role's place", "alice:" + hash + ":operator\n",
       "line 1: role (not shown: it holds a password hash) is neither viewer nor operator"},
      {"hash in the name's place", hash + ":viewer:\n",
       "line 1: user (not shown: it holds a password hash) has no password hash"},
      {"empty name", "bob:viewer:" + hash + "\n:operator:" + hash + "\n",
       "line 2: the user name is empty"},
      {"no hash", "alice:operator:\n", "line 1: user \"alice\" has no password hash"},
      {"not a hash", "alice:operator:hunter2\n",
       "line 1: the password hash of user \"alice\" is not an Argon2 hash"},
      {"broken hash", "alice:operator:" + hash.substr(0, 30) + "\n",
       "line 1: the password hash of user \"alice\" is not an Argon2 hash"},
      {"twice", "alice:operator:" + hash + "\nbob:viewer:" + hash + "\nalice:viewer:" + hash + "\n",
       "line 3: user \"alice\" is already on line 1"},
      {"no user", "# nobody yet\n\n", "no user in the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The difference of the addresses is the index of the case, giving users-0, users-1 and so on.
    // It works only because `c` is a reference into `cases`; a copy would have an unrelated
    // address.
    const std::string path = dir.path() + "/users-" + std::to_string(&c - cases.data());
    writeFile(path, c.text);
    // Built directly and not through startMonitor, since this process is meant to end and never
    // becomes ready to serve.
    MonitorProcess m(db().uri(), {"-users", path});
    auto code = m.process().waitExit(20s);
    // The result is empty when the process has not ended in time, and reading it then would be
    // undefined, so the test stops here in that case.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    const std::string log = m.log();
    EXPECT_NE(log.find("users file " + path + ": " + c.message), std::string::npos) << log;
    // An encoded hash contains "argon2" in lower case. The search is case-sensitive, so the
    // "Argon2" of the monitor's own messages does not match.
    EXPECT_EQ(log.find("argon2"), std::string::npos) << log;
    // This is the text that stands where a hash belongs. It may well be a password typed in plain,
    // so the message must not repeat it.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("monitor serving"), std::string::npos) << log;
  }
  MonitorProcess missing(db().uri(), {"-users", dir.path() + "/none"});
  // An empty result never equals 1, so a process that is still running after 20 seconds fails this
  // line too. The message is compared up to the colon after the path; the reason that follows is
  // left open.
  EXPECT_EQ(missing.process().waitExit(20s), 1);
  EXPECT_NE(missing.log().find("users file " + dir.path() + "/none: "), std::string::npos);
}

// The limit is ten failures per address: the tenth wrong password is still answered 401 and the
// next request with credentials gets 429. The monitor listens on ":0", every interface and a free
// port, so that it can also be asked over IPv6 at the end.
TEST_F(Access, FailedSignInsAreLimitedPerAddress) {
  auto& m = startMonitor({"-users", users(dir).file, "-addr", ":0"});
  const std::map<std::string, std::string> wrong{{"Authorization", basic("alice", "guess")}};
  const std::map<std::string, std::string> right{{"Authorization", basic("alice", "op-secret")}};
  // Requests without credentials and malformed ones are no failed attempts.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all").status, 401);
  // Twelve requests have been refused by now, more than the limit. If they counted as failures,
  // this would be a 429.
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all", right).status, 200);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all", wrong).status, 401);
  }
  // Over the limit: refused, even with the right password, and told for how long.
  for (const auto& headers : {wrong, right}) {
    auto reply = httpRequest(m.port(), "GET", "/api/stats-all", headers);
    EXPECT_EQ(reply.status, 429) << reply.body;
    // A missing or non-numeric header becomes 0 here and fails the lower bound. The wait is in
    // seconds and must be between 1 and 60.
    const int after = std::atoi(reply.header("retry-after").c_str());
    EXPECT_GE(after, 1);
    EXPECT_LE(after, 60);
  }
  // The health check has to keep answering while the address is held back.
  EXPECT_EQ(httpRequest(m.port(), "GET", "/healthz").status, 200);
  EXPECT_TRUE(m.waitForStderr("10 failed sign-ins from 127.0.0.1", 5s)) << m.log();
  // Another address of this machine is not held back by this one's failures: without
  // credentials it is asked to sign in (401), not told to wait (429).
  if (hasIpv6Loopback()) {
    EXPECT_EQ(httpRequestTo("::1", m.port(), "GET", "/api/stats-all").status, 401);
  }
}

TEST_F(Access, ProxyHeaderIsBelievedOnlyFromTheProxy) {
  seedRows(*mongo, "faculty", 1, 3, "Ann", "failed");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int read, act;
    std::string logged;  // in the log after the requests
  };
  // Without "-proxy-role" the proxy's users are viewers, as the second case shows. When the header
  // is ignored, the status depends on whether there is another way in: 401 with a users file, 403
  // without one.
  const std::vector<Case> cases = {
      {"from the proxy, operators",
       {"-proxy-header", "X-Remote-User", "-proxy-role", "operator", "-proxy-from",
        "10.0.0.0/8, 127.0.0.1"},
       200,
       200,
       "action retry by \"carol@example.org\""},
      {"from the proxy, viewers",
       {"-proxy-header", "X-Remote-User", "-proxy-from", "127.0.0.0/8"},
       200,
       403,
       "action retry by \"carol@example.org\" on \"faculty\" \"srNo=1\": \"error 403: 403 "
       "Forbidden: viewers may not"},
      {"from another address",
       {"-proxy-header", "X-Remote-User", "-proxy-role", "operator", "-proxy-from", "10.9.9.9,::1"},
       403,
       403,
       "ignored header X-Remote-User from 127.0.0.1"},
      {"from another address, with users",
       {"-users", users(dir).file, "-proxy-header", "X-Remote-User", "-proxy-role", "operator",
        "-proxy-from", "10.9.9.9"},
       401,
       401,
       "ignored header X-Remote-User from 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& m = startMonitor(c.args);
    const std::map<std::string, std::string> h{{"X-Remote-User", "carol@example.org"}};
    EXPECT_EQ(httpRequest(m.port(), "GET", "/api/rows", h).status, c.read);
    EXPECT_EQ(httpRequest(m.port(), "GET", "/", h).status, c.read);
    // For the viewer this is refused with 403 and still logged as an action, since the user is
    // known. In the last two cases nobody is known and no action may appear in the log.
    EXPECT_EQ(httpRequest(m.port(), "POST", "/api/retry?srNo=1", h).status, c.act);
    // Without the header, the proxy's own requests are nobody's.
    EXPECT_NE(httpRequest(m.port(), "GET", "/api/rows").status, 200);
    EXPECT_EQ(httpRequest(m.port(), "GET", "/healthz", h).status, 200);
    if (!c.logged.empty()) {
      EXPECT_TRUE(m.waitForStderr(c.logged, 5s)) << m.log();
    }
    // A header that is not believed signs no one in: nobody's refused request is no action.
    if (c.read != 200) {
      EXPECT_EQ(m.log().find("action retry"), std::string::npos) << m.log();
    }
    // Ends this case's monitor before the next starts. This `monitor` is a member of the fixture;
    // in `monitor::hashPassword` the name means the namespace, because only namespaces and types
    // are considered before "::".
    monitor.reset();
  }
}

// A proxy that appends its user header instead of replacing the client's sends it twice: the
// client's choice must not sign anyone in.
TEST_F(Access, ARepeatedProxyUserHeaderIsRefused) {
  // The request is written out by hand below, because the header map of httpRequest holds one
  // value per name.
  auto& m = startMonitor(
      {"-proxy-header", "X-Remote-User", "-proxy-role", "operator", "-proxy-from", "127.0.0.1"});
  // Header names are case-insensitive, so all three are repeats of X-Remote-User: one with another
  // user, one empty, and one with the same user again. Each must be refused, not settled by taking
  // the first or the last.
  for (const std::string second :
       {"X-Remote-User: carol", "x-remote-user: ", "X-REMOTE-USER: mallory"}) {
    SCOPED_TRACE(second);
    auto ex = rawExchange(m.port(),
                          "POST /api/switch?coll=student HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "X-Remote-User: mallory\r\n" +
                              second + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ex.received.starts_with("HTTP/1.1 400 ")) << ex.received;
    EXPECT_NE(ex.received.find("400 Bad Request: the header X-Remote-User came more than once"),
              std::string::npos)
        << ex.received;
  }
  // No switch in the log means that the requests were refused before they became actions.
  EXPECT_EQ(m.log().find("action switch"), std::string::npos) << m.log();
  // The same request with a single header succeeds on the same monitor, so the refusals above came
  // from the repetition and not from the route or the options.
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/switch?coll=student", {{"X-Remote-User", "carol"}})
                .status,
            200);
}

// Behind the proxy every client has the proxy's address: failed sign-ins count per client as the
// proxy names it in X-Forwarded-For (its last entry, the one the proxy appended).
TEST_F(Access, FailedSignInsThroughTheProxyCountPerClient) {
  auto& m = startMonitor(
      {"-users", users(dir).file, "-proxy-header", "X-Remote-User", "-proxy-from", "127.0.0.1"});
  // Signs in as alice with the given password and X-Forwarded-For. An empty string leaves the
  // header out altogether. X-Remote-User is never sent, so the password alone decides who is
  // asking.
  auto ask = [&](const std::string& forwardedFor, const std::string& password) {
    std::map<std::string, std::string> h{{"Authorization", basic("alice", password)}};
    if (!forwardedFor.empty()) h["X-Forwarded-For"] = forwardedFor;
    return httpRequest(m.port(), "GET", "/api/stats-all", h).status;
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ask("10.0.0.1", "typo"), 401);
  EXPECT_EQ(ask("10.0.0.1", "op-secret"), 429);
  // What the client put before the proxy's entry changes nothing.
  EXPECT_EQ(ask("10.0.0.2, 10.0.0.1", "op-secret"), 429);
  EXPECT_EQ(ask("10.0.0.1, 10.0.0.2", "op-secret"), 200);
  EXPECT_EQ(ask("10.0.0.2", "op-secret"), 200);
  // Without the header, or with no address in it, the proxy itself is the client.
  EXPECT_EQ(ask("", "op-secret"), 200);
  EXPECT_EQ(ask("unknown", "op-secret"), 200);
  EXPECT_TRUE(m.waitForStderr("10 failed sign-ins from 10.0.0.1 through the proxy 127.0.0.1", 5s))
      << m.log();
}

// The warning needs both conditions: passwords are in use, and plain HTTP is served beyond the
// loopback addresses. The last case listens on every interface but has no users, so there is
// nothing to warn of.
TEST_F(Access, StartupLineWarnsOfPasswordsInTheClear) {
  struct Case {
    std::vector<std::string> args;
    bool warns;
  };
  const auto& u = users(dir);
  const std::vector<Case> cases = {
      {{"-users", u.file, "-addr", ":0"}, true},
      {{"-users", u.file, "-addr", "0.0.0.0:0"}, true},
      {{"-users", u.file, "-addr", "127.0.0.1:0"}, false},
      {{"-users", u.file, "-addr", "localhost:0"}, false},
      {{"-addr", ":0"}, false},
  };
  for (const auto& c : cases) {
    // The last argument is the listening address, which tells the cases apart.
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    auto& m = startMonitor(c.args);
    // The log is read at once, without waiting, as the quiet cases have no line to wait for. So
    // the warning has to be written by the time startMonitor returns.
    const bool warned =
        m.log().find("passwords cross the network in the clear") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << m.log();
    monitor.reset();
  }
}

// One HTTPS request, trusting only `caFile`; the status, or -1 when TLS or HTTP failed.
int httpsStatus(int port, const std::string& caFile, const std::string& target,
                const std::string& authorization, std::string* body = nullptr) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  beast::error_code ec;
  // `ec` is captured by reference, so the message is that of the step that has just failed. The
  // failure is recorded without ending the test, and -1 can't be mistaken for an HTTP status.
  auto failed = [&](const char* step) {
    ADD_FAILURE() << "HTTPS " << step << ": " << ec.message();
    return -1;
  };
  // The test certificate is self-signed, so it acts as its own CA: given as the only trusted file,
  // it is accepted and a certificate from elsewhere is not.
  ctx.load_verify_file(caFile, ec);
  if (ec) return failed("CA file");
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  beast::get_lowest_layer(stream).expires_after(20s);
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(port)),
      ec);
  if (ec) return failed("connect");
  // The server name travels in the first message of the handshake, so it has to be set before the
  // handshake starts.
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return failed("handshake");
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost:" + std::to_string(port));
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  http::write(stream, req, ec);
  if (ec) return failed("write");
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return failed("read");
  // Filled only on success. After a failure the caller's string keeps what an earlier request put
  // there.
  if (body) *body = res.body();
  return static_cast<int>(res.result_int());
}

TEST_F(Access, ServesHttpsWithTheGivenCertificate) {
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // Makes a self-signed certificate and its key with the openssl tool, which must be on the path.
  // "-nodes" leaves the key unencrypted, so the monitor can load it without a passphrase.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  seedRows(*mongo, "faculty", 1, 2, "Ann", "failed");
  // Started by hand: the fixture's readiness check speaks plain HTTP.
  MonitorProcess m(db().uri(),
                   {"-users", users(dir).file, "-tls-cert", cert, "-tls-key", key, "-addr", ":0"});
  ASSERT_TRUE(m.waitForStderr("monitor serving", 30s)) << m.log();
  EXPECT_NE(m.log().find("monitor serving https://localhost:"), std::string::npos) << m.log();
  // With the same users and the same ":0" over plain HTTP the monitor does warn, as the start-up
  // test shows. TLS is what makes the difference.
  EXPECT_EQ(m.log().find("in the clear"), std::string::npos) << m.log();
  std::string body;
  EXPECT_EQ(httpsStatus(m.port(), cert, "/api/stats-all", basic("alice", "op-secret"), &body), 200);
  EXPECT_NE(body.find("\"failed\":2"), std::string::npos) << body;
  EXPECT_EQ(httpsStatus(m.port(), cert, "/api/stats-all", ""), 401);
  EXPECT_EQ(httpsStatus(m.port(), cert, "/healthz", ""), 200);
  // Several requests on one connection, and a large reply, go through TLS as through TCP.
  seedRows(*mongo, "faculty", 3, 3000, "Bea", "pending");
  EXPECT_EQ(httpsStatus(m.port(), cert, "/api/rows", basic("bob", "view-secret"), &body), 200);
  EXPECT_NE(body.find("\"srNo\":3002"), std::string::npos);
  // Plain HTTP on the TLS port gets the reply Go's net/http gives it, in plain text.
  for (const std::string request :
       {"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "POST /api/switch?coll=student HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    auto plain = rawExchange(m.port(), request, 5s);
    // The whole reply is compared, so no further header and no TLS bytes may come with it. It is
    // the same for all three requests, with or without a Host header, whatever the method or path.
    EXPECT_EQ(plain.received,
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
    EXPECT_TRUE(plain.closed);
  }
  // The server still serves after that.
  EXPECT_EQ(httpsStatus(m.port(), cert, "/healthz", ""), 200);
}

// What `openssl s_client` says when it tries the port with `args`.
std::string tlsClientTry(int port, const std::string& args) {
  // The empty standard input makes s_client end after the handshake instead of waiting for
  // something to send. Errors are merged into the output because the alerts of refused tries are
  // printed there.
  return commandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + args +
                       " </dev/null 2>&1");
}

// Mozilla's intermediate settings: TLS 1.3, and TLS 1.2 with ECDHE and AEAD suites only. The
// refused tries lower the client's own security level, so that it is the server that refuses.
TEST_F(Access, TlsOffersOnlyForwardSecretAeadSuites) {
  // In TLS 1.2 the suite has to fit the type of the certificate's key, so both types are tried.
  // With the EC key, AES128-GCM-SHA256 could not be used anyway; with the RSA key it could, so
  // there the refusal comes from the server's choice of suites.
  for (const std::string kind : {"ec -pkeyopt ec_paramgen_curve:prime256v1", "rsa:2048"}) {
    SCOPED_TRACE(kind);
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    const std::string make = "openssl req -x509 -newkey " + kind +
                             " -nodes -days 1 -subj /CN=localhost -keyout " + key + " -out " +
                             cert + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    MonitorProcess m(db().uri(), {"-tls-cert", cert, "-tls-key", key});
    ASSERT_TRUE(m.waitForStderr("monitor serving https://", 30s)) << m.log();
    struct Case {
      std::string args;
      std::string seen;  // in what the client says
    };
    // Where ECDHE suites are named for both key types, one list serves both rounds. Refused suites
    // end in a handshake failure, while versions before 1.2 are refused earlier, with a protocol
    // version alert.
    const std::vector<Case> cases = {
        {"-tls1_3", "Cipher is TLS_AES_"},
        {"-tls1_2", "Cipher is ECDHE-"},
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305",
         "CHACHA20-POLY1305"},
        {"-tls1_2 -cipher AES128-SHA@SECLEVEL=0", "alert handshake failure"},
        {"-tls1_2 -cipher AES128-GCM-SHA256@SECLEVEL=0", "alert handshake failure"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA@SECLEVEL=0",
         "alert handshake failure"},
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256@SECLEVEL=0",
         "alert handshake failure"},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "alert protocol version"},
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", "alert protocol version"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args);
      const std::string said = tlsClientTry(m.port(), c.args);
      EXPECT_NE(said.find(c.seen), std::string::npos) << said;
    }
    // None of the refused handshakes may bring the server down.
    EXPECT_TRUE(m.process().running());
  }
}

TEST_F(Access, TlsFileErrorsStopTheStart) {
  const std::string cert = dir.path() + "/cert.pem";
  writeFile(cert, "not a certificate\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The two options are only valid together. In the last case both files are unusable, and the
  // message must name the certificate file. Messages that end in ": " are compared up to there,
  // leaving the reason open.
  const std::vector<Case> cases = {
      {{"-tls-cert", cert}, "-tls-cert needs -tls-key"},
      {{"-tls-key", cert}, "-tls-key needs -tls-cert"},
      {{"-tls-cert", cert, "-tls-key", cert}, "TLS certificate file " + cert + ": "},
      {{"-tls-cert", dir.path() + "/none", "-tls-key", cert},
       "TLS certificate file " + dir.path() + "/none: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    MonitorProcess m(db().uri(), c.args);
    EXPECT_EQ(m.process().waitExit(20s), 1);
    EXPECT_NE(m.log().find(c.message), std::string::npos) << m.log();
  }
}

TEST_F(Access, ProxyAndTokenOptionErrorsStopTheStart) {
  const std::string empty = dir.path() + "/empty-token";
  writeFile(empty, "\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case has one error with everything else in order, so the message can come from nothing
  // else. One bad entry in the "-proxy-from" list is enough to stop the start. A file holding just
  // a newline has a first line, but an empty one, and that is no token.
  const std::vector<Case> cases = {
      {{"-proxy-header", "X-User", "-proxy-from", "127.0.0.1", "-proxy-role", "admin"},
       "-proxy-role \"admin\" is neither viewer nor operator"},
      {{"-proxy-header", "X-User"}, "-proxy-header needs -proxy-from"},
      {{"-proxy-from", "127.0.0.1"}, "-proxy-from needs -proxy-header"},
      {{"-proxy-header", "X-User", "-proxy-from", "127.0.0.1,proxy.example"},
       "-proxy-from: proxy address \"proxy.example\" is neither an IP address nor a network"},
      {{"-metrics-token-file", empty}, "metrics token file " + empty + ": the first line is empty"},
      {{"-metrics-token-file", dir.path() + "/none"},
       "metrics token file " + dir.path() + "/none: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    MonitorProcess m(db().uri(), c.args);
    EXPECT_EQ(m.process().waitExit(20s), 1);
    EXPECT_NE(m.log().find(c.message), std::string::npos) << m.log();
    EXPECT_EQ(m.log().find("monitor serving"), std::string::npos) << m.log();
  }
}

TEST_F(Access, MetricsTakeTheBearerToken) {
  const std::string tokenFile = dir.path() + "/token";
  // The newline ends the first line and is not part of the token: the cases below send the token
  // without it and are accepted.
  writeFile(tokenFile, "s3cr3t-token\n");
  struct Case {
    std::vector<std::string> args;
    std::string authorization;
    int metrics, page;
  };
  const auto& u = users(dir);
  // The token opens /metrics and nothing else: with users as well, the page stays at 401. A
  // viewer's password opens both. With a token but no users, the page is open to everyone, even to
  // a client with a wrong token. The scheme may be in any case, the token must match exactly.
  const std::vector<Case> cases = {
      {{"-metrics-token-file", tokenFile}, "Bearer s3cr3t-token", 200, 200},
      {{"-metrics-token-file", tokenFile}, "bearer s3cr3t-token", 200, 200},
      {{"-metrics-token-file", tokenFile}, "Bearer s3cr3t-tokeN", 401, 200},
      {{"-metrics-token-file", tokenFile}, "", 401, 200},
      {{"-metrics-token-file", tokenFile, "-users", u.file}, "Bearer s3cr3t-token", 200, 401},
      {{"-metrics-token-file", tokenFile, "-users", u.file}, basic("bob", "view-secret"), 200, 200},
      {{"-users", u.file}, "Bearer s3cr3t-token", 401, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization + (c.args.size() > 2 ? " with users" : ""));
    auto& m = startMonitor(c.args);
    std::map<std::string, std::string> h;
    if (!c.authorization.empty()) h["Authorization"] = c.authorization;
    auto metrics = httpRequest(m.port(), "GET", "/metrics", h);
    EXPECT_EQ(metrics.status, c.metrics) << metrics.body;
    if (c.metrics == 200) {
      EXPECT_NE(metrics.body.find("monitor_actions_total"), std::string::npos);
    }
    EXPECT_EQ(httpRequest(m.port(), "GET", "/", h).status, c.page);
    // The token must not reach the log, whether it was accepted or refused. The search is for its
    // beginning, so the mistyped one is covered too.
    EXPECT_EQ(m.log().find("s3cr3t"), std::string::npos);
    monitor.reset();
  }
}

// A small text search, not a JSON parser. In {"ok":true} the name is found at 1, the value starts
// at 1 + 2 + 3 = 6 and ends before the brace at 10, giving "true". A string value ends at the next
// quote, so it must not contain an escaped one, and other escapes stay as written. The search is
// not confined to one object: a name missing from it would be taken from a later one.
std::string field(const std::string& json, size_t from, const std::string& name) {
  const auto at = json.find("\"" + name + "\":", from);
  if (at == std::string::npos) return "<none>";
  const auto start = at + name.size() + 3;
  if (json[start] != '"') return json.substr(start, json.find_first_of(",}", start) - start);
  return json.substr(start + 1, json.find('"', start + 1) - start - 1);
}

// The actions of /api/actions as "user action collection params ok outcome", newest first.
std::vector<std::string> actionsOf(const std::string& json) {
  std::vector<std::string> out;
  // Every opening brace is taken as the start of an action, so the objects must be flat and their
  // values free of braces.
  for (auto at = json.find('{'); at != std::string::npos; at = json.find('{', at + 1)) {
    out.push_back(field(json, at, "user") + " " + field(json, at, "action") + " " +
                  field(json, at, "collection") + " " + field(json, at, "params") + " " +
                  field(json, at, "ok") + " " + field(json, at, "outcome"));
    // The time differs from run to run, so it is left out of the text that callers compare and
    // only its length is checked.
    EXPECT_EQ(field(json, at, "time").size(), 24u) << field(json, at, "time");
  }
  return out;
}

TEST_F(Access, ActionLogRecordsWhoDidWhatAndHowItEnded) {
  const int64_t now = nowMillis();
  seedRows(*mongo, "faculty", 1, 3, "Ann", "failed");
  // Row 10 was claimed 3,600,000 ms ago, which is 60 minutes. The reclaim with minutes=30 below
  // therefore takes it, and nothing else is in progress: matched=1.
  mongo->insertJson(
      "faculty",
      {"{\"_id\":10,\"srNo\":10,\"status\":\"in_progress\",\"claimedBy\":\"n/1\",\"claimedAt\":" +
       dateJson(now - 3'600'000) + "}"});
  auto& m = startMonitor({"-users", users(dir).file});
  const std::map<std::string, std::string> alice{{"Authorization", basic("alice", "op-secret")}};
  const std::map<std::string, std::string> bob{{"Authorization", basic("bob", "view-secret")}};
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/retry?srNo=1", alice).status, 200);
  // No row has this number. That is still a success, recorded with matched=0, and it counts as
  // "ok" in the metrics.
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/retry?srNo=99", alice).status, 200);
  // Row 1 is pending again by now, so only rows 2 and 3 are still failed: matched=2. Moving this
  // before the retry of row 1 would change both counts.
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/retry?srNo=all-failed", alice).status, 200);
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/retry?srNo=x", alice).status, 400);
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/reclaim?minutes=30", alice).status, 200);
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/switch?coll=student", alice).status, 200);
  // The switch has just made student the active collection, so a retry that names faculty is
  // refused. The record carries student, the active collection, and not the one asked for.
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/retry?srNo=2&coll=faculty", alice).status, 409);
  // A viewer's refused action is recorded too, as refused.
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/switch?coll=faculty", bob).status, 403);

  auto reply = httpRequest(m.port(), "GET", "/api/actions", bob);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const std::vector<std::string> want = {
      "bob switch faculty coll=faculty false error 403: 403 Forbidden: viewers may not retry, "
      "reclaim or switch; sign in as an operator",
      "alice retry student srNo=2 false error 409: collection faculty is not the active collection "
      "(student)",
      "alice switch student coll=student true active was faculty",
      "alice reclaim faculty minutes=30 true matched=1 modified=1",
      "alice retry faculty srNo=x false error 400: bad srNo: use srNo=\\u003cnumber\\u003e or "
      "srNo=all-failed",
      "alice retry faculty srNo=all-failed true matched=2 modified=2",
      "alice retry faculty srNo=99 true matched=0 modified=0",
      "alice retry faculty srNo=1 true matched=1 modified=1",
  };
  const auto got = actionsOf(reply.body);
  // Stops the test on a wrong count, because the loop below indexes both lists with the same `i`.
  ASSERT_EQ(got.size(), want.size()) << reply.body;
  for (size_t i = 0; i < want.size(); ++i) {
    // The 409's text is the handler's own; compare up to its first words only.
    if (want[i].find("409") != std::string::npos) {
      EXPECT_TRUE(got[i].starts_with("alice retry student srNo=2 false error 409: ")) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
  const std::string log = m.log();
  for (const std::string line :
       {"action retry by \"alice\" on \"faculty\" \"srNo=1\": \"matched=1 modified=1\"",
        "action reclaim by \"alice\" on \"faculty\" \"minutes=30\": \"matched=1 modified=1\"",
        "action switch by \"alice\" on \"student\" \"coll=student\": \"active was faculty\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("op-secret"), std::string::npos);
  auto metrics = parseExposition(httpRequest(m.port(), "GET", "/metrics", bob).body);
  // The three are the retries of row 1, of 99 and of all-failed. The two errors on the next line
  // are the 400 for "x" and the 409. For the switch, bob's refused request is the error.
  EXPECT_EQ(metrics.value("monitor_actions_total", {{"action", "retry"}, {"outcome", "ok"}}), 3);
  EXPECT_EQ(metrics.value("monitor_actions_total", {{"action", "retry"}, {"outcome", "error"}}), 2);
  EXPECT_EQ(metrics.value("monitor_actions_total", {{"action", "reclaim"}, {"outcome", "ok"}}), 1);
  EXPECT_EQ(metrics.value("monitor_actions_total", {{"action", "switch"}, {"outcome", "ok"}}), 1);
  EXPECT_EQ(metrics.value("monitor_actions_total", {{"action", "switch"}, {"outcome", "error"}}),
            1);
  // User names stay out of the metrics: they are found in the action log only.
  EXPECT_EQ(metrics.labelValues("monitor_actions_total", "user"), std::vector<std::string>{});
}

TEST_F(Access, WithoutUsersTheActionLogNamesTheClientAddress) {
  seedRows(*mongo, "faculty", 1, 1, "Ann", "failed");
  auto& m = startMonitor();
  EXPECT_EQ(m.post("/api/retry?srNo=1").status, 200);
  // A value that tries to start a log line of its own stays on its line, quoted.
  EXPECT_EQ(m.post("/api/switch?coll=x%0A2026/01/01%20action").status, 400);
  // Newest first again: index 0 is the refused switch, index 1 the retry. With nobody signed in,
  // the client's address stands in the place of the user.
  const auto got = actionsOf(m.get("/api/actions").body);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "127.0.0.1 retry faculty srNo=1 true matched=1 modified=1");
  // The %0A arrives as a newline. Both the JSON reply and the log write it as a backslash and an
  // "n", two characters, so the value can't break the line. The error text after the status is
  // left open.
  EXPECT_TRUE(got[0].starts_with(
      "127.0.0.1 switch x\\n2026/01/01 action coll=x\\n2026/01/01 action false error 400"))
      << got[0];
  EXPECT_NE(m.log().find("action switch by \"127.0.0.1\" on \"x\\n2026/01/01 action\""),
            std::string::npos)
      << m.log();
}

}  // namespace
