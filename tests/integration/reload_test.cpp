// Access that changes while the monitor runs: the users file, the metrics token and the TLS
// certificate read again on SIGHUP or when the files change, a broken file that leaves the one in
// force, and a process that SIGHUP never ends.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "api_fixture.hpp"
#include "auth/credentials.hpp"
#include "command_output.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + monitor::encodeBase64(user + ":" + password);
}

// Written whole under another name, then renamed into place, as an editor or a renewal does.
void replaceFile(const std::string& path, const std::string& text) {
  const std::string next = path + ".next";
  std::ofstream(next, std::ios::binary) << text;
  std::rename(next.c_str(), path.c_str());
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Waits until the log holds `what` at least `n` times.
bool waitForCount(MonitorProcess& m, const std::string& what, int n,
                  std::chrono::seconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (countOf(m.log(), what) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Hashes {
  std::string op, view;
};
const Hashes& hashes() {
  static const Hashes h = [] {
    EXPECT_TRUE(monitor::initCrypto());
    return Hashes{*monitor::hashPassword("op-secret"), *monitor::hashPassword("view-secret")};
  }();
  return h;
}

class Reload : public ApiTest {
 protected:
  // Asks the monitor to reload: SIGHUP where signals reach it, else the change of the files,
  // which it notices by itself. Returns once the reload of `logged` has been logged.
  bool reload(MonitorProcess& m, const std::string& logged) {
    const int before = countOf(m.log(), logged);
    if (!monitorWrapped()) m.process().signal(SIGHUP);
    return waitForCount(m, logged, before + 1);
  }
  TempDir dir;
};

TEST_F(Reload, UsersFileChangesTakeEffectAtOnce) {
  const std::string file = dir.path() + "/users";
  replaceFile(file, "alice:operator:" + hashes().op + "\nbob:operator:" + hashes().view + "\n");
  auto& m = startMonitor({"-users", file});
  const std::map<std::string, std::string> alice{{"Authorization", basic("alice", "op-secret")}};
  const std::map<std::string, std::string> bob{{"Authorization", basic("bob", "view-secret")}};
  // Both signed in, and so remembered.
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all", alice).status, 200);
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/switch?coll=student", bob).status, 200);

  // Alice removed, Bob demoted.
  replaceFile(file, "# bob only\nbob:viewer:" + hashes().view + "\n");
  ASSERT_TRUE(reload(m, "reload: users file " + file + ": 1 user in force")) << m.log();
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all", alice).status, 401);
  auto refused = httpRequest(m.port(), "POST", "/api/switch?coll=faculty", bob);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all", bob).status, 200);

  // A file that cannot be used leaves the one in force, and the log says why, without a hash.
  replaceFile(file, "bob:admin:" + hashes().op + "\n");
  ASSERT_TRUE(reload(m, "the users in force stay")) << m.log();
  EXPECT_NE(m.log().find("reload: users file " + file +
                         ": line 1: role \"admin\" is neither viewer nor operator; the users in "
                         "force stay"),
            std::string::npos)
      << m.log();
  EXPECT_EQ(m.log().find("$argon2id$"), std::string::npos);
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all", bob).status, 200);
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/switch?coll=faculty", bob).status, 403);
  replaceFile(file, "");
  ASSERT_TRUE(reload(m, "no user in the file; the users in force stay")) << m.log();
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all", bob).status, 200);

  // Promoted again: acts.
  replaceFile(file, "bob:operator:" + hashes().view + "\n");
  ASSERT_TRUE(reload(m, "reload: users file " + file + ": 1 user in force")) << m.log();
  EXPECT_EQ(httpRequest(m.port(), "POST", "/api/switch?coll=faculty", bob).status, 200);
  EXPECT_TRUE(m.process().running());
}

// The change of the file alone, with no signal: the way that also exists on Windows.
TEST_F(Reload, AChangedFileIsNoticedWithoutASignal) {
  const std::string file = dir.path() + "/users";
  const std::string token = dir.path() + "/token";
  replaceFile(file, "alice:operator:" + hashes().op + "\n");
  replaceFile(token, "first-token\n");
  auto& m = startMonitor({"-users", file, "-metrics-token-file", token});
  const std::map<std::string, std::string> first{{"Authorization", "Bearer first-token"}};
  const std::map<std::string, std::string> second{{"Authorization", "Bearer second-token"}};
  EXPECT_EQ(httpRequest(m.port(), "GET", "/metrics", first).status, 200);
  replaceFile(token, "second-token\n");
  ASSERT_TRUE(waitForCount(m, "reload: metrics token file " + token + ": in force", 1)) << m.log();
  EXPECT_EQ(httpRequest(m.port(), "GET", "/metrics", first).status, 401);
  EXPECT_EQ(httpRequest(m.port(), "GET", "/metrics", second).status, 200);
  EXPECT_EQ(m.log().find("second-token"), std::string::npos) << m.log();

  replaceFile(file, "carol:viewer:" + hashes().view + "\n");
  ASSERT_TRUE(waitForCount(m, "reload: users file " + file + ": 1 user in force", 1)) << m.log();
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all",
                        {{"Authorization", basic("alice", "op-secret")}})
                .status,
            401);
  EXPECT_EQ(httpRequest(m.port(), "GET", "/api/stats-all",
                        {{"Authorization", basic("carol", "view-secret")}})
                .status,
            200);
}

TEST_F(Reload, SighupNeverEndsTheProcess) {
  if (monitorWrapped()) GTEST_SKIP() << "no SIGHUP for a program run through MONITOR_COMMAND";
  // Without any file to read again, and with one.
  for (const bool withUsers : {false, true}) {
    SCOPED_TRACE(withUsers);
    const std::string file = dir.path() + "/users";
    replaceFile(file, "alice:operator:" + hashes().op + "\n");
    auto& m = withUsers ? startMonitor({"-users", file}) : startMonitor();
    for (int i = 1; i <= 5; ++i) {
      SCOPED_TRACE(i);
      m.process().signal(SIGHUP);
      // Each signal is taken before the next is sent, so that none merges with another.
      ASSERT_TRUE(waitForCount(m, "reload: SIGHUP", i)) << m.log();
    }
    EXPECT_TRUE(m.process().running());
    const auto reply =
        httpRequest(m.port(), "GET", "/healthz", {{"Authorization", basic("alice", "op-secret")}});
    EXPECT_EQ(reply.status, 200);
    if (withUsers) {
      EXPECT_TRUE(waitForCount(m, "1 user in force", 5)) << m.log();
    } else {
      EXPECT_TRUE(waitForCount(m, "reload: no users, token or certificate file", 5)) << m.log();
    }
    monitor.reset();
  }
}

// The SHA-256 fingerprint of the certificate served on the port, as openssl prints it; empty
// when no TLS session came up.
std::string servedFingerprint(int port) {
  return commandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 "
                       "2>/dev/null");
}

std::string fingerprintOf(const std::string& certFile) {
  return commandOutput("openssl x509 -noout -fingerprint -sha256 -in " + certFile);
}

void makeCertificate(const std::string& cert, const std::string& key) {
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
}

TEST_F(Reload, ARenewedCertificateIsServedToNewConnections) {
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  const std::string cert2 = dir.path() + "/cert2.pem", key2 = dir.path() + "/key2.pem";
  makeCertificate(cert, key);
  makeCertificate(cert2, key2);
  const std::string first = fingerprintOf(cert), second = fingerprintOf(cert2);
  ASSERT_NE(first, second);
  MonitorProcess m(db().uri(), {"-tls-cert", cert, "-tls-key", key});
  ASSERT_TRUE(m.waitForStderr("monitor serving https://", 30s)) << m.log();
  EXPECT_EQ(servedFingerprint(m.port()), first);

  // The certificate alone first: it does not fit the key in force, so the old pair stays.
  {
    std::ifstream in(cert2, std::ios::binary);
    replaceFile(cert, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  ASSERT_TRUE(reload(m, "the certificate in force stays")) << m.log();
  EXPECT_NE(m.log().find("reload: TLS key file " + key + ": "), std::string::npos) << m.log();
  EXPECT_EQ(servedFingerprint(m.port()), first);
  EXPECT_EQ(m.log().find("PRIVATE KEY"), std::string::npos);
  {
    std::ifstream in(key2, std::ios::binary);
    replaceFile(key, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  ASSERT_TRUE(reload(m, "reload: TLS certificate " + cert + " and key " + key)) << m.log();
  EXPECT_EQ(servedFingerprint(m.port()), second);
  EXPECT_TRUE(m.process().running());
}

}  // namespace
