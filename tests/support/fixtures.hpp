#pragma once
// Integration-test fixtures: the local test database, the real monitor binary on a free port, a
// small HTTP client, and direct database access for seeding and checking documents.

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace testing_support {

// Paths of the binaries under test (set by the build).
std::string monitorBinary();
std::string testdbBinary();
std::string javadbBinary();

// The kind of test database every TestDatabase of this process starts, named by the environment
// variable MONITOR_TEST_DB: "ferretdb" (the default: FerretDB on SQLite, tools/testdb) or "java"
// (mongo-java-server's memory backend, tools/javadb). Any other value ends the process with a
// message. ctest runs the integration tests once with each.
enum class TestDbKind { FerretDb, Java };
TestDbKind testDbKind();
const char* testDbName();  // "ferretdb" or "java"
// What the kind in use does, for the tests that need it (the others skip, naming why). (FerretDB
// also ends a command at its maxTimeMS, which the Java server ignores; no test needs that yet.)
// A single-document update or findAndModify is atomic, as on MongoDB (the Java server; FerretDB
// reads the document and writes it back by _id unchecked, so two claims can take one row);
bool testDbAtomicUpdates();
// a user and password are taken with the PLAIN mechanism, any password (FerretDB; the Java server
// has no sign-in at all);
bool testDbTakesPlainSignIn();
// decimal128, MinKey/MaxKey and JavaScript code are stored (the Java server; FerretDB refuses).
bool testDbStoresRareBsonKinds();

// How the monitor is started: the binary built beside the tests, or the words of the environment
// variable MONITOR_COMMAND when it is set (separated by spaces; e.g. a Windows build run through
// Wine: "/usr/lib/wine/wine64 /path/monitor.exe"). The monitor's own arguments follow.
std::vector<std::string> monitorCommand();
// True when MONITOR_COMMAND is set.
bool monitorWrapped();
// Options that start the monitor with `args`; `argv0` is the program name to give it where the
// start allows one (not through a wrapping command, whose program sees its own name).
ChildProcess::Options monitorOptions(std::vector<std::string> args, std::string argv0 = {});
// The program name the monitor shows in its usage text when started by `monitorOptions` with
// `argv0`: `argv0` itself, or under MONITOR_COMMAND the value of MONITOR_PROGRAM_NAME (the name
// the wrapped program sees; under Wine its full Windows path).
std::string monitorShownName(const std::string& argv0);

// The lines of a monitor's log other than its action log's ("YYYY/MM/DD HH:MM:SS action ..."), of
// which a test that makes retries, reclaims or switches expects one per action besides the rest.
int logLinesBesidesActions(const std::string& log);

// The port of the dashboard URL in the monitor's start-up line, 0 when `log` holds none.
int portOfStartupLine(const std::string& log);

// The local test database (of testDbKind()) in a temporary directory, on a port of 127.0.0.1 the
// system chose.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  const std::string& uri() const { return uri_; }
  int port() const { return port_; }
  int pid() const;  // the server's process, -1 while it is stopped
  // Ends the server; the data stays. The Java server keeps none, so its database "vorn" is read
  // out first (every collection, as extended JSON) and written back by the next start().
  void stop();
  void start();  // starts it again on the same port and data

 private:
  void end();
  TempDir dir_;
  std::vector<std::pair<std::string, std::vector<std::string>>> kept_;
  int port_ = 0;
  std::string uri_;
  std::unique_ptr<ChildProcess> process_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool ok = false;  // false when no reply came (connection failed)
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP/1.1 request to 127.0.0.1:port, "Connection: close".
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {},
                      std::chrono::seconds timeout = std::chrono::seconds(60));
// A POST with `body` (sent with its Content-Length), "Connection: close".
HttpReply httpPost(int port, const std::string& target, const std::string& body,
                   const std::map<std::string, std::string>& headers = {},
                   std::chrono::seconds timeout = std::chrono::seconds(60));
// The same to another address of this host (e.g. "::1").
HttpReply httpRequestTo(const std::string& address, int port, const std::string& method,
                        const std::string& target,
                        std::chrono::seconds timeout = std::chrono::seconds(60));
// True when this host has an IPv6 loopback address to bind to.
bool hasIpv6Loopback();

// Sends raw bytes to 127.0.0.1:port and returns what comes back until the server closes the
// connection or `timeout` passes (then `closed` is false).
struct RawExchange {
  std::string received;
  bool closed = false;
};
RawExchange rawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The monitor binary started with MONGODB_URI set (unless `uri` is empty) and the given options;
// unless `addAddr` is false, with "-addr 127.0.0.1:0 -open=false" before them.
class MonitorProcess {
 public:
  MonitorProcess(const std::string& uri, std::vector<std::string> args, bool addAddr = true,
                 std::map<std::string, std::string> env = {});
  // The port the monitor serves on, read from its start-up line (waited for, up to 30 s); 0 when
  // the line never came.
  int port() const;
  // Waits for the start-up line (and for the port to accept connections); false if it never came.
  bool waitReady(std::chrono::seconds timeout = std::chrono::seconds(30));
  bool waitForStderr(const std::string& text, std::chrono::seconds timeout);
  ChildProcess& process() { return *process_; }
  std::string log() const { return process_->stderrText(); }
  HttpReply get(const std::string& target) { return httpRequest(port_, "GET", target); }
  HttpReply post(const std::string& target) { return httpRequest(port_, "POST", target); }

 private:
  TempDir dir_;
  mutable std::atomic<int> port_{0};
  std::unique_ptr<ChildProcess> process_;
};

// Direct access to database "vorn" for seeding and checking.
class Mongo {
 public:
  explicit Mongo(const std::string& uri);
  ~Mongo();
  void drop(const std::string& coll);
  // Inserts documents given as extended JSON (relaxed or canonical).
  void insertJson(const std::string& coll, const std::vector<std::string>& docs);
  void insert(const std::string& coll, const bson_t* doc);
  // Inserts `count` documents, the i-th (from 0) built by `fill(i, doc)` into an empty document,
  // in unordered bulk writes of 1,000: for seeding large collections.
  void insertMany(const std::string& coll, int64_t count,
                  const std::function<void(int64_t i, bson_t* doc)>& fill);
  // All documents sorted by _id, as canonical extended JSON.
  std::vector<std::string> allJson(const std::string& coll);
  // One document by _id (int32), or nothing.
  std::optional<std::string> findJson(const std::string& coll, int id);
  // The canonical extended JSON of one field of the document with that _id ("<missing>" when the
  // field or the document is absent), e.g. "pending" quoted, {"$numberInt":"1"}, {"$date":...}.
  std::string field(const std::string& coll, int id, const std::string& key);
  mongoc_client_t* client() { return client_; }

 private:
  mongoc_client_t* client_ = nullptr;
};

// Extended JSON of a BSON date-time given in milliseconds since the epoch.
std::string dateJson(int64_t ms);
int64_t nowMillis();

}  // namespace testing_support
