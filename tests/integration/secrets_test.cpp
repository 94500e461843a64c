// The connection string's password never reaches the console: for every way start-up fails with
// a plain mongodb:// string on this host's loopback (refused credentials, TLS failures, an
// unreachable server, malformed strings), the monitor exits 1 after one fatal line, and neither
// standard error nor standard output holds the password, a fragment of it, or the string.
// The SRV form, which needs a name server, is covered in production_connection_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.hpp"
#include "log_text.hpp"
#include "netns.hpp"
#include "secret_checks.hpp"

using namespace testing_support;
using namespace secret_checks;
using namespace std::chrono_literals;

namespace {

// A database with a plain and a TLS listener on 127.0.0.1 (certificate for localhost and
// 127.0.0.1), the CA that signed it, another CA, and a port where nothing listens.
template <class Base>
class LoopbackDatabaseTest : public Base {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ca_ = new TestCa(dir_->path() + "/pki", "VORN Test CA");
    otherCa_ = new TestCa(dir_->path() + "/pki", "Other CA");
    db_ = new TlsTestDatabase(nullptr,
                              ca_->issueServerCert("localhost", {"DNS:localhost", "IP:127.0.0.1"}),
                              dir_->path() + "/db", /*logCommands=*/false);
    closedPort_ = freePort();
  }
  static void TearDownTestSuite() {
    delete db_;
    delete otherCa_;
    delete ca_;
    delete dir_;
  }
  // Fills in the ports, the CA files and the percent-encoded password.
  static std::string fill(std::string text, const std::string& password) {
    text = replaceAll(std::move(text), "{port}", std::to_string(db_->port()));
    text = replaceAll(std::move(text), "{tlsPort}", std::to_string(db_->tlsPort()));
    text = replaceAll(std::move(text), "{closedPort}", std::to_string(closedPort_));
    text = replaceAll(std::move(text), "{otherCa}", otherCa_->certFile());
    text = replaceAll(std::move(text), "{ca}", ca_->certFile());
    return replaceAll(std::move(text), "{pw}", percentEncode(password));
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline TestCa* otherCa_ = nullptr;
  static inline TlsTestDatabase* db_ = nullptr;
  static inline int closedPort_ = 0;
};

using SecretsTest = LoopbackDatabaseTest<::testing::Test>;

// The TLS set-up itself works: the failures below come from what each string gets wrong.
TEST_F(SecretsTest, TheRightCaConnectsAndLogsOnlyTheStartUpLine) {
  const std::string uri = fill(
      "mongodb://vorn-user:{pw}@127.0.0.1:{tlsPort}/"
      "?tls=true&tlsCAFile={ca}&authMechanism=PLAIN&appName=VORN",
      kSpecialPassword);
  MonitorRun m(nullptr, uri);
  ASSERT_TRUE(m.waitReady(30s)) << m.stderrText();
  auto stats = m.request("GET", "/api/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_TRUE(stats.body.starts_with(R"({"total":)")) << stats.body;
  const std::string log = m.stderrText();
  const size_t stamp = logTimePrefixLength(log);
  ASSERT_NE(stamp, 0u) << log;
  EXPECT_EQ(log.substr(stamp),
            "monitor serving http://127.0.0.1:" + std::to_string(m.port()) + "/ (coll=faculty)\n");
  EXPECT_EQ(m.stdoutText(), "");
  expectNoSecrets("the log", log, secretForms(kUser, kSpecialPassword, uri));
}

struct FailureCase {
  std::string name = {};
  std::string password = {};
  std::string uri = {};      // {pw} is the percent-encoded password; see LoopbackDatabaseTest::fill
  std::string message = {};  // the fatal line after the time
  bool untilDeadline = false;  // ends at the 20 s start-up deadline rather than at once
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kSelectionFailed =
    "No suitable servers found: `serverSelectionTimeoutMS` expired: ";
const std::string kRefused =
    R"(Unsupported authentication mechanism "%s". See https://docs.ferretdb.io/v1.24/security/authentication/ for more details.)";

const std::vector<FailureCase> kFailures = {
    {"ScramSha256Refused", kSpecialPassword,
     "mongodb://vorn-user:{pw}@127.0.0.1:{port}/?appName=VORN&authMechanism=SCRAM-SHA-256",
     replaceAll(kRefused, "%s", "SCRAM-SHA-256")},
    {"NegotiatedMechanismRefused", kPassword,
     "mongodb://vorn-user:{pw}@127.0.0.1:{port}/?appName=VORN",
     replaceAll(kRefused, "%s", "SCRAM-SHA-1")},
    {"WrongCertificateAuthority", kSpecialPassword,
     "mongodb://vorn-user:{pw}@127.0.0.1:{tlsPort}/"
     "?tls=true&tlsCAFile={otherCa}&authMechanism=PLAIN",
     kSelectionFailed + "[TLS handshake failed: certificate verify failed (20): unable to get "
                        "local issuer certificate]",
     true},
    {"MissingCaFile", kPassword,
     "mongodb://vorn-user:{pw}@127.0.0.1:{tlsPort}/?tls=true&tlsCAFile=/nonexistent/"
     "ca.pem&authMechanism=PLAIN",
     kSelectionFailed + "[Failed initialize TLS state.]", true},
    {"PlainToATlsListener", kPassword,
     "mongodb://vorn-user:{pw}@127.0.0.1:{tlsPort}/?authMechanism=PLAIN",
     kSelectionFailed + "[Failed to read 4 bytes: socket error or timeout]", true},
    {"ServerUnreachable", kSpecialPassword,
     "mongodb://vorn-user:{pw}@127.0.0.1:{closedPort}/?appName=VORN&authMechanism=PLAIN",
     kSelectionFailed + "[Failed to connect to target host: 127.0.0.1:{closedPort}]", true},
    {"BadEscapeInPassword", "pA55%ZZ-w0rd-XYZ",
     "mongodb://vorn-user:pA55%ZZ-w0rd-XYZ@127.0.0.1:{port}/", "Incorrect URI escapes in password"},
    {"PasswordAsAnOptionValue", kSpecialPassword,
     "mongodb://vorn-user:{pw}@127.0.0.1:{port}/?appName=VORN&retryWrites={pw}",
     R"(Unsupported value for "retrywrites": "*****")"},
    {"PasswordAsAnOptionName", kPassword,
     "mongodb://vorn-user:{pw}@127.0.0.1:{port}/?appName=VORN&{pw}",
     R"(URI option "*****" contains no "=" sign)"},
    // The password of the client's TLS key is a secret too, wherever the driver echoes it.
    {"TlsKeyPasswordEchoed", kPassword,
     "mongodb://127.0.0.1:{tlsPort}/?tls=true&tlsCertificateKeyFile=/nonexistent/key.pem"
     "&tlsCertificateKeyFilePassword={pw}&retryWrites={pw}",
     R"(Unsupported value for "retrywrites": "*****")"},
    {"MissingHost", kSpecialPassword, "mongodb://vorn-user:{pw}@/?appName=VORN",
     "Invalid host string in URI"},
    {"UnknownScheme", kSpecialPassword, "mongodbx://vorn-user:{pw}@127.0.0.1:{port}/",
     "Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'"},
};

class SecretsFailure : public LoopbackDatabaseTest<::testing::TestWithParam<FailureCase>> {};

TEST_P(SecretsFailure, ExitsOneWithOneLineAndNoSecret) {
  const FailureCase& c = GetParam();
  const std::string uri = fill(c.uri, c.password);
  const std::string message = fill(c.message, c.password);

  expectFatalWithoutSecrets(nullptr, uri, c.password, message, c.untilDeadline);
}

INSTANTIATE_TEST_SUITE_P(Paths, SecretsFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

}  // namespace
