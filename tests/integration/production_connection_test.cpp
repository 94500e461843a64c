// The deployment's connection form end to end: a mongodb+srv:// string with a user and password,
// resolved through SRV and TXT records of a name server, over TLS to the test database, in a
// network namespace made for the test (its own loopback, its own resolv.conf). Then every way
// start-up fails in that form: exit status 1, one fatal line, and never the password or the
// connection string on standard error or standard output.

#include <gtest/gtest.h>

#include <sstream>

#include "fixtures.hpp"
#include "log_text.hpp"
#include "netns.hpp"
#include "secret_checks.hpp"

using namespace testing_support;
using namespace secret_checks;
using namespace std::chrono_literals;

namespace {

const std::string kProductionOptions = "retryWrites=true&w=majority&appName=VORN";

std::string row(int srNo, const std::string& status, const std::string& extra = "") {
  return R"({"_id":)" + std::to_string(srNo) + R"(,"srNo":)" + std::to_string(srNo) +
         R"(,"firstName":"F","lastName":"L","email":"e)" + std::to_string(srNo) +
         R"(@x.edu","status":")" + status + "\"" + extra + "}";
}

// The cluster "vorn.test" inside a namespace: its name server, its certificate authority (and
// another one), and one database whose TLS listener has a certificate for shard-00.vorn.test.
class Deployment {
 public:
  Deployment()
      : ca_(dir_.path() + "/pki", "VORN Test CA"),
        otherCa_(dir_.path() + "/pki", "Other CA"),
        db_(&ns_, ca_.issueServerCert("shard-00.vorn.test", {"DNS:shard-00.vorn.test"}),
            dir_.path() + "/db", /*logCommands=*/true),
        closedPort_(ns_.freePort()),
        dns_(ns_, records(), dir_.path() + "/dns") {}

  const NetNamespace& ns() const { return ns_; }
  const std::string& caFile() const { return ca_.certFile(); }
  const std::string& otherCaFile() const { return otherCa_.certFile(); }
  int tlsPort() const { return db_.tlsPort(); }
  int closedPort() const { return closedPort_; }
  std::string dnsLog() const { return dns_.log(); }
  std::string databaseLog() const { return db_.log(); }
  void stopNameServer() { dns_.stop(); }

  // Seeds through the plain listener, from inside the namespace.
  void seed(const std::string& coll, const std::vector<std::string>& docs) {
    ns_.run([&] {
      Mongo mongo(db_.uri());
      mongo.drop(coll);
      mongo.insertJson(coll, docs);
    });
  }

 private:
  DnsRecords records() const {
    const int tls = db_.tlsPort();
    return {
        .authoritativeFor = {"vorn.test"},
        .srv = {{"_mongodb._tcp.cluster0.vorn.test", "shard-00.vorn.test", tls},
                {"_mongodb._tcp.cluster-txt-tls-off.vorn.test", "shard-00.vorn.test", tls},
                {"_mongodb._tcp.cluster-offsite.vorn.test", "shard-00.elsewhere.test", tls},
                {"_mongodb._tcp.cluster-down.vorn.test", "shard-00.vorn.test", closedPort_},
                {"_mongodb._tcp.cluster-noaddr.vorn.test", "shard-09.vorn.test", tls},
                {"_mongodb._tcp.cluster-otherhost.vorn.test", "shard-01.vorn.test", tls}},
        // FerretDB is no replica set: the TXT record gives only the authentication database.
        .txt = {{"cluster0.vorn.test", "authSource=admin"},
                {"cluster-txt-tls-off.vorn.test", "authSource=admin&tls=false"}},
        .addresses = {{"shard-00.vorn.test", "127.0.0.1"}, {"shard-01.vorn.test", "127.0.0.1"}},
    };
  }

  TempDir dir_;
  NetNamespace ns_;
  TestCa ca_;
  TestCa otherCa_;
  TlsTestDatabase db_;
  int closedPort_;
  DnsServer dns_;
};

std::string srvUri(const std::string& host, const std::string& password,
                   const std::string& options) {
  return "mongodb+srv://" + kUser + ":" + percentEncode(password) + "@" + host + "/?" +
         kProductionOptions + options;
}

// Builds a deployment for each test, or skips when this machine cannot give it a namespace.
template <class Base>
class DeploymentTest : public Base {
 protected:
  void SetUp() override {
    if (auto why = netnsUnavailableReason()) GTEST_SKIP() << *why;
    deployment = std::make_unique<Deployment>();
  }
  std::unique_ptr<Deployment> deployment;
};

using ProductionConnection = DeploymentTest<::testing::Test>;

TEST_F(ProductionConnection, ServesThroughSrvTxtTlsAndCredentials) {
  Deployment& d = *deployment;
  d.seed("faculty",
         {row(1, "pending"), row(2, "pending"), row(3, "in_progress", R"(,"claimedBy":"node-a/7")"),
          row(4, "done"), row(5, "failed", R"(,"error":"smtp down")")});
  // PLAIN, because this server refuses SCRAM: the password still travels, and must arrive.
  const std::string uri =
      srvUri("cluster0.vorn.test", kPassword, "&authMechanism=PLAIN&tlsCAFile=" + d.caFile());
  MonitorRun m(&d.ns(), uri);
  ASSERT_TRUE(m.waitReady(30s)) << m.stderrText();

  auto stats = m.request("GET", "/api/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_TRUE(stats.body.starts_with(
      R"({"total":5,"pending":2,"inProgress":1,"done":1,"failed":1,"nodes":{"node-a/7":1},"updated":")"))
      << stats.body;
  // A write under the deployment's write concern and retryable writes.
  auto retry = m.request("POST", "/api/retry?srNo=5");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, "reset srNo=5 matched=1 modified=1\n");
  stats = m.request("GET", "/api/stats");
  EXPECT_TRUE(
      stats.body.starts_with(R"({"total":5,"pending":3,"inProgress":1,"done":1,"failed":0,)"))
      << stats.body;

  // The cluster was found through the namespace's name server: SRV, TXT, then the host's address.
  const std::string dnsLog = d.dnsLog();
  for (const std::string q : {"query[SRV] _mongodb._tcp.cluster0.vorn.test from 127.0.0.1",
                              "query[TXT] cluster0.vorn.test from 127.0.0.1",
                              "query[A] shard-00.vorn.test from 127.0.0.1"}) {
    EXPECT_NE(dnsLog.find(q), std::string::npos) << q << "\n" << dnsLog;
  }
  // The credentials reached the database, on a connection to its TLS listener.
  const std::string payload =
      base64(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword);
  const std::string tlsPeer = "-> 127.0.0.1:" + std::to_string(d.tlsPort()) + " ";
  std::stringstream dbLog(d.databaseLog());
  bool authenticated = false;
  for (std::string line; std::getline(dbLog, line);) {
    if (line.find(payload) == std::string::npos) continue;
    EXPECT_NE(line.find("saslStart"), std::string::npos) << line;
    EXPECT_NE(line.find("PLAIN"), std::string::npos) << line;
    EXPECT_NE(line.find(tlsPeer), std::string::npos) << line;
    authenticated = true;
  }
  EXPECT_TRUE(authenticated)
      << "no saslStart with the expected PLAIN payload in the database's log";

  // And the monitor said nothing but its start-up line, and the action line of the retry.
  const std::string log = m.stderrText();
  const std::string first = log.substr(0, log.find('\n') + 1);
  EXPECT_TRUE(isLogLine(
      first, "monitor serving http://127.0.0.1:" + std::to_string(m.port()) + "/ (coll=faculty)"))
      << log;
  EXPECT_EQ(logLinesBesidesActions(log), 1) << log;
  EXPECT_TRUE(isLogLineStarting(log.substr(first.size()), "action retry by ")) << log;
  EXPECT_EQ(m.stdoutText(), "");
  expectNoSecrets("the log", log, secretForms(kUser, kPassword, uri));
}

struct FailureCase {
  std::string name = {};
  std::string password = {};
  std::string host = {};       // the cluster host name of the SRV string
  std::string options = {};    // after the deployment's own; {ca} and {otherCa} name the CA files
  std::string message = {};    // the fatal line after the time; {closedPort} is filled in
  bool untilDeadline = false;  // ends at the 20 s start-up deadline rather than at once
  bool stopNameServer = false;
  std::string malformed = {};  // a whole string used instead; {password} is the encoded password
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kCaOption = "&authMechanism=PLAIN&tlsCAFile={ca}";
const std::string kSelectionFailed =
    "No suitable servers found: `serverSelectionTimeoutMS` expired: ";

const std::vector<FailureCase> kFailures = {
    {.name = "UnknownClusterHost",
     .password = kPassword,
     .host = "nosuch.vorn.test",
     .options = kCaOption,
     .message =
         R"(Failed to look up SRV record "_mongodb._tcp.nosuch.vorn.test": The specified host is unknown.)"},
    {.name = "NameServerRefusesTheDomain",
     .password = kSpecialPassword,
     .host = "cluster0.unserved.test",
     .options = kCaOption,
     .message =
         R"(Failed to look up SRV record "_mongodb._tcp.cluster0.unserved.test": A temporary error occurred on an authoritative name server. Try again later.)"},
    {.name = "NameServerDown",
     .password = kPassword,
     .host = "cluster0.vorn.test",
     .options = kCaOption,
     .message =
         R"(Failed to look up SRV record "_mongodb._tcp.cluster0.vorn.test": A temporary error occurred on an authoritative name server. Try again later.)",
     .stopNameServer = true},
    {.name = "TxtRecordTurnsTlsOff",
     .password = kPassword,
     .host = "cluster-txt-tls-off.vorn.test",
     .options = kCaOption,
     .message = R"(URI option "tls" prohibited in TXT record)"},
    {.name = "SrvTargetOutsideTheDomain",
     .password = kPassword,
     .host = "cluster-offsite.vorn.test",
     .options = kCaOption,
     .message =
         R"(Invalid host "shard-00.elsewhere.test" returned for service "cluster-offsite.vorn.test": host must be subdomain of service name)"},
    {.name = "SrvTargetWithoutAddress",
     .password = kPassword,
     .host = "cluster-noaddr.vorn.test",
     .options = kCaOption,
     .message = kSelectionFailed + "[Failed to resolve shard-09.vorn.test]",
     .untilDeadline = true},
    {.name = "ServerUnreachable",
     .password = kSpecialPassword,
     .host = "cluster-down.vorn.test",
     .options = kCaOption,
     .message =
         kSelectionFailed + "[Failed to connect to target host: shard-00.vorn.test:{closedPort}]",
     .untilDeadline = true},
    {.name = "WrongCertificateAuthority",
     .password = kSpecialPassword,
     .host = "cluster0.vorn.test",
     .options = "&authMechanism=PLAIN&tlsCAFile={otherCa}",
     .message = kSelectionFailed + "[TLS handshake failed: certificate verify failed (20): unable "
                                   "to get local issuer certificate]",
     .untilDeadline = true},
    {.name = "CertificateForAnotherHost",
     .password = kPassword,
     .host = "cluster-otherhost.vorn.test",
     .options = kCaOption,
     .message = kSelectionFailed +
                "[TLS handshake failed: certificate verify failed (62): hostname mismatch]",
     .untilDeadline = true},
    {.name = "ScramRefusedByTheServer",
     .password = kSpecialPassword,
     .host = "cluster0.vorn.test",
     .options = "&authMechanism=SCRAM-SHA-256&tlsCAFile={ca}",
     .message =
         R"(Unsupported authentication mechanism "SCRAM-SHA-256". See https://docs.ferretdb.io/v1.24/security/authentication/ for more details.)"},
    {.name = "NegotiatedMechanismRefused",
     .password = kPassword,
     .host = "cluster0.vorn.test",
     .options = "&tlsCAFile={ca}",
     .message =
         R"(Unsupported authentication mechanism "SCRAM-SHA-1". See https://docs.ferretdb.io/v1.24/security/authentication/ for more details.)"},
    {.name = "PortInSrvString",
     .password = kPassword,
     .message = "Port numbers are prohibited in an SRV URI",
     .malformed = "mongodb+srv://vorn-user:{password}@cluster0.vorn.test:27017/"
                  "?retryWrites=true&w=majority&appName=VORN"},
    {.name = "BadEscapeInPassword",
     .password = "pA55%ZZ-w0rd-XYZ",
     .message = "Incorrect URI escapes in password",
     .malformed = "mongodb+srv://vorn-user:pA55%ZZ-w0rd-XYZ@cluster0.vorn.test/"
                  "?retryWrites=true&w=majority&appName=VORN"},
    {.name = "PasswordAsAnOptionValue",
     .password = kSpecialPassword,
     .message = R"(Unsupported value for "connecttimeoutms": "*****")",
     .malformed = "mongodb+srv://vorn-user:{password}@cluster0.vorn.test/"
                  "?retryWrites=true&w=majority&appName=VORN&connectTimeoutMS={password}"},
};

class ProductionConnectionFailure : public DeploymentTest<::testing::TestWithParam<FailureCase>> {};

TEST_P(ProductionConnectionFailure, ExitsOneWithOneLineAndNoSecret) {
  const FailureCase& c = GetParam();
  Deployment& d = *deployment;
  const std::string uri = c.malformed.empty()
                              ? srvUri(c.host, c.password,
                                       replaceAll(replaceAll(c.options, "{ca}", d.caFile()),
                                                  "{otherCa}", d.otherCaFile()))
                              : replaceAll(c.malformed, "{password}", percentEncode(c.password));
  const std::string message = replaceAll(c.message, "{closedPort}", std::to_string(d.closedPort()));
  if (c.stopNameServer) d.stopNameServer();

  expectFatalWithoutSecrets(&d.ns(), uri, c.password, message, c.untilDeadline);
}

INSTANTIATE_TEST_SUITE_P(Paths, ProductionConnectionFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

}  // namespace
