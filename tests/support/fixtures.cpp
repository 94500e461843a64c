/*
 * Runs the two kinds of process the integration tests need, a test database and the monitor, and
 * gives tests the HTTP and MongoDB clients to drive and check them. Environment variables choose
 * the database and the command that starts the monitor. The database announces its address on
 * standard output, while the monitor's port is read from its log, so both can use ports the system
 * picks. Database failures mostly throw; a failed HTTP exchange returns a reply in which ok was
 * never set.
 */
#include "fixtures.hpp"

#include <signal.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string monitorBinary() {
  return MONITOR_BINARY;
}
std::string testdbBinary() {
  return TESTDB_BINARY;
}
std::string javadbBinary() {
  return JAVADB_BINARY;
}

// The choice is made on the first call and kept, so later changes to the environment have no
// effect. Unset and empty both mean ferretdb; an unknown value ends the whole run with status 2
// instead of testing the wrong database.
TestDbKind testDbKind() {
  static const TestDbKind kind = [] {
    const char* name = std::getenv("MONITOR_TEST_DB");
    const std::string_view value = name == nullptr ? "" : name;
    if (value.empty() || value == "ferretdb") return TestDbKind::FerretDb;
    if (value == "java") return TestDbKind::Java;
    std::fprintf(stderr, "MONITOR_TEST_DB=%s: neither ferretdb nor java\n", name);
    std::exit(2);
  }();
  return kind;
}

const char* testDbName() {
  return testDbKind() == TestDbKind::Java ? "java" : "ferretdb";
}

// A kind added to TestDbKind answers false here and in the two functions below until it is named
// in them.
bool testDbAtomicUpdates() {
  return testDbKind() == TestDbKind::Java;
}
bool testDbTakesPlainSignIn() {
  return testDbKind() == TestDbKind::FerretDb;
}
bool testDbStoresRareBsonKinds() {
  return testDbKind() == TestDbKind::Java;
}

// Splits at whitespace and knows no quoting, so a path with a blank in it becomes two words. The
// result has at least one word, which lets callers use front() and back().
std::vector<std::string> monitorCommand() {
  std::vector<std::string> words;
  if (const char* command = std::getenv("MONITOR_COMMAND"); command != nullptr) {
    std::istringstream in(command);
    for (std::string word; in >> word;) words.push_back(word);
  }
  if (words.empty()) words.push_back(monitorBinary());
  return words;
}

bool monitorWrapped() {
  const char* command = std::getenv("MONITOR_COMMAND");
  return command != nullptr && command[0] != '\0';
}

// With the command `wrap monitor` and the argument `-x`, the program is wrap and its arguments are
// monitor, -x: the command's own words stay ahead of the test's.
ChildProcess::Options monitorOptions(std::vector<std::string> args, std::string argv0) {
  auto command = monitorCommand();
  ChildProcess::Options o{.program = command.front()};
  o.args.assign(command.begin() + 1, command.end());
  o.args.insert(o.args.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
  // Under a wrapper argv0 would rename the wrapper, not the monitor.
  if (!monitorWrapped()) o.argv0 = std::move(argv0);
  return o;
}

std::string monitorShownName(const std::string& argv0) {
  if (!monitorWrapped()) return argv0;
  const char* name = std::getenv("MONITOR_PROGRAM_NAME");
  return name != nullptr ? name : monitorCommand().back();
}

// An action line has " action " at offset 19 and text after it, hence more than 19 + 8 = 27 bytes.
// Empty lines are counted, but a final newline starts no further line: "a\nb\n" gives 2.
int logLinesBesidesActions(const std::string& log) {
  int lines = 0;
  for (size_t at = 0; at < log.size();) {
    const auto end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    // The date and time take 19 bytes and a blank.
    if (!(line.size() > 27 && line.substr(19, 8) == " action ")) ++lines;
    at = end + 1;
  }
  return lines;
}

int portOfStartupLine(const std::string& log) {
  std::string mark = "monitor serving http://";
  auto at = log.find(mark);
  if (at == std::string::npos) {
    mark = "monitor serving https://";
    at = log.find(mark);
  }
  if (at == std::string::npos) return 0;
  auto slash = log.find('/', at + mark.size());
  if (slash == std::string::npos) return 0;
  auto colon = log.rfind(':', slash);
  // rfind searches back to the start of the log, so an address without a port would yield the
  // colon of `http:`; that one lies before the end of the mark.
  if (colon == std::string::npos || colon < at + mark.size()) return 0;
  int port = 0;
  for (auto i = colon + 1; i < slash; ++i) {
    // Refusing another digit once port is above 65535 keeps the int from overflowing: it reaches
    // 655359 at most. The check after the loop catches a last digit that went too far, as in
    // 70000.
    if (log[i] < '0' || log[i] > '9' || port > 65535) return 0;
    port = port * 10 + (log[i] - '0');
  }
  return port > 65535 ? 0 : port;
}

// The first start takes a port the system chooses and the database reports; a restart binds the
// same one again.
TestDatabase::TestDatabase() {
  start();
}

// Uses end() and not stop(): with no restart to come, the documents need not be saved.
TestDatabase::~TestDatabase() {
  end();
}

// Also restarts the database after stop(): port_ is then already set, so the address stays the
// same, and the documents in kept_ are put back before this returns. Throws if no address line
// arrives within 60 s.
void TestDatabase::start() {
  // Both kinds print "mongodb://127.0.0.1:PORT/" on standard output once they accept clients.
  ChildProcess::Options o{.stderrPath = dir_.path() + "/testdb.log"};
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  if (testDbKind() == TestDbKind::Java) {
    o.program = javadbBinary();
    o.args = {"-addr", addr};
  } else {
    o.program = testdbBinary();
    // The directory outlives the process, so a restart gets the same data directory; the other
    // kind is given none and relies on kept_.
    o.args = {"-addr", addr, "-dir", dir_.path() + "/data"};
  }
  process_ = std::make_unique<ChildProcess>(std::move(o));
  auto line = process_->readStdoutLine(std::chrono::seconds(60));
  if (!line || !line->starts_with("mongodb://")) {
    throw std::runtime_error("test database did not start: " + process_->stderrText());
  }
  uri_ = *line;
  const std::string prefix = "mongodb://127.0.0.1:";
  if (port_ == 0) {
    if (!uri_.starts_with(prefix))
      throw std::runtime_error("test database reported no port: " + uri_);
    // stoi stops at the first character that is no digit, so "27017/" gives 27017.
    port_ = std::stoi(uri_.substr(prefix.size()));
  }
  if (!kept_.empty()) {
    Mongo mongo(uri_);
    for (const auto& [coll, docs] : kept_) mongo.insertJson(coll, docs);
    kept_.clear();
  }
}

// -1 means stopped. It must not be handed to kill(), where -1 addresses every process the caller
// may signal.
int TestDatabase::pid() const {
  return process_ ? static_cast<int>(process_->pid()) : -1;
}

// For the java kind, copies the documents into kept_ while the server still answers, hence before
// end(). Only documents are carried over: indexes and empty collections do not come back with
// start().
void TestDatabase::stop() {
  if (process_ && testDbKind() == TestDbKind::Java) {
    Mongo mongo(uri_);
    bson_error_t error;
    mongoc_database_t* database = mongoc_client_get_database(mongo.client(), "vorn");
    char** names = mongoc_database_get_collection_names_with_opts(database, nullptr, &error);
    mongoc_database_destroy(database);
    if (names == nullptr)
      throw std::runtime_error(std::string("cannot list the collections: ") + error.message);
    for (char** name = names; *name != nullptr; ++name)
      kept_.emplace_back(*name, mongo.allJson(*name));
    bson_strfreev(names);
  }
  end();
}

// Does nothing if the process is already gone, so the destructor may follow stop(). SIGKILL is
// sent only after SIGTERM has had 20 s to work.
void TestDatabase::end() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (!process_->waitExit(std::chrono::seconds(20))) {
    process_->signal(SIGKILL);
    process_->waitExit(std::chrono::seconds(10));
  }
  process_.reset();
}

namespace {
// Performs one exchange on a connection of its own. Each step leaves its result in ec, and the
// first failure returns early, so callers must check ok before status. The expiry is set once and
// therefore covers connecting, writing and reading together.
HttpReply request(const std::string& address, int port, const std::string& method,
                  const std::string& target, const std::map<std::string, std::string>& headers,
                  std::chrono::seconds timeout, const std::string& body = {}) {
  HttpReply reply;
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  // Accepts literal addresses only; a host name such as localhost is not resolved and ends here.
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return reply;
  // The stream's expiry bounds asynchronous operations only: each step runs as one, to its end.
  auto finish = [&io] {
    // A context that has run out of work stays stopped; without restart() the next run() would
    // return at once and leave its step undone.
    io.restart();
    io.run();
  };
  stream.expires_after(timeout);
  stream.async_connect(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)),
                       [&ec](beast::error_code e) { ec = e; });
  finish();
  if (ec) return reply;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  // Lets tests send methods the library has no verb for, by their text.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host,
          (ip.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(port));
  req.set(http::field::connection, "close");
  // Set after Host and Connection, so a test's own headers replace them.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives the payload headers from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  http::async_write(stream, req, [&ec](beast::error_code e, size_t) { ec = e; });
  finish();
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 2^32 bytes; the parser's much smaller default would turn a large reply into an error.
  parser.body_limit(1ull << 32);
  // A reply to HEAD may announce a length but carries no body; without this the parser would wait
  // for one.
  if (method == "HEAD") parser.skip(true);
  http::async_read(stream, buffer, parser, [&ec](beast::error_code e, size_t) { ec = e; });
  finish();
  if (ec) return reply;
  auto& res = parser.get();
  reply.ok = true;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Lower-case names let tests look headers up whatever case the server used. If a name repeats,
    // the last value stays.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  reply.body = res.body();
  return reply;
}
}  // namespace

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers,
                      std::chrono::seconds timeout) {
  return request("127.0.0.1", port, method, target, headers, timeout);
}

HttpReply httpPost(int port, const std::string& target, const std::string& body,
                   const std::map<std::string, std::string>& headers,
                   std::chrono::seconds timeout) {
  return request("127.0.0.1", port, "POST", target, headers, timeout, body);
}

HttpReply httpRequestTo(const std::string& address, int port, const std::string& method,
                        const std::string& target, std::chrono::seconds timeout) {
  return request(address, port, method, target, {}, timeout);
}

// Tries to bind ::1 itself. Port 0 takes a free port, so a busy one cannot cause a false no.
bool hasIpv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// Sends the bytes exactly as given, malformed requests included. closed tells a connection that
// ended, by end of stream or another read error, from one still open at the timeout.
RawExchange rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  RawExchange out;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port)),
                 ec);
  if (ec) return out;
  // The server may answer and close before it has read everything; a failed write is fine.
  asio::write(socket, asio::buffer(bytes), ec);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Set only after the blocking write. Reads now return would_block when nothing is there, so the
  // loop can watch its deadline.
  socket.non_blocking(true);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) {
      out.closed = true;
      break;
    }
    out.received.append(buf, n);
  }
  return out;
}

// Only starts the process; waitReady() or port() does the waiting. Without addAddr the test must
// pass any address itself. A non-empty uri wins over a MONGODB_URI in env, as it is stored later.
MonitorProcess::MonitorProcess(const std::string& uri, std::vector<std::string> args, bool addAddr,
                               std::map<std::string, std::string> env) {
  if (addAddr) args.insert(args.begin(), {"-addr", "127.0.0.1:0", "-open=false"});
  ChildProcess::Options o = monitorOptions(std::move(args));
  for (auto& [k, v] : env) o.env[k] = std::move(v);
  o.stderrPath = dir_.path() + "/monitor.log";
  if (uri.empty()) {
    // Otherwise the monitor could inherit the variable from the environment of the tests.
    o.unsetEnv.push_back("MONGODB_URI");
  } else {
    o.env["MONGODB_URI"] = uri;
  }
  process_ = std::make_unique<ChildProcess>(std::move(o));
}

// Searches the log from its start on each look, so text written before the call counts as well.
bool MonitorProcess::waitForStderr(const std::string& text, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    // The text may have been written between the look above and the exit, so look once more.
    if (!process_->running()) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits up to 30 s for the startup line and remembers the port. A result of 0 is not final: the
// next call searches again.
int MonitorProcess::port() const {
  if (port_ == 0) {
    int found = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      found = portOfStartupLine(log());
      if (found != 0 || !process_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (found == 0) found = portOfStartupLine(log());
    port_ = found;
  }
  return port_;
}

// Ready means that HTTP is answered, with any status, not just that the line was logged. The
// deadline is taken first so that both waits share one timeout, though a last request may overrun
// it by about 2 s.
bool MonitorProcess::waitReady(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitForStderr("monitor serving ", timeout)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) return false;
    if (httpRequest(port(), "GET", "/favicon.ico", {}, std::chrono::seconds(2)).ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {
struct MongoInit {
  MongoInit() { mongoc_init(); }
};
// The static makes mongoc_init() run once, before the first client, even if several threads get
// here together.
void ensureInit() {
  static MongoInit init;
}

// The caller owns the result and must free it with bson_destroy.
bson_t* fromJson(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr)
    throw std::runtime_error("bad test JSON: " + std::string(error.message) + ": " + json);
  return doc;
}

// The canonical form keeps types apart: an int32 1 is written { "$numberInt" : "1" }, a double is
// not.
std::string toJson(const bson_t* doc) {
  char* s = bson_as_canonical_extended_json(doc, nullptr);
  std::string out = s;
  bson_free(s);
  return out;
}
}  // namespace

// Only parses the URI; the connection is made by the first operation, so an unreachable server
// shows up there.
Mongo::Mongo(const std::string& uri) {
  ensureInit();
  client_ = mongoc_client_new(uri.c_str());
  if (client_ == nullptr) throw std::runtime_error("bad test database URI");
  mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
}

Mongo::~Mongo() {
  mongoc_client_destroy(client_);
}

void Mongo::drop(const std::string& coll) {
  mongoc_collection_t* c = mongoc_client_get_collection(client_, "vorn", coll.c_str());
  bson_error_t error;
  mongoc_collection_drop(c, &error);  // a missing collection is fine
  mongoc_collection_destroy(c);
}

void Mongo::insert(const std::string& coll, const bson_t* doc) {
  mongoc_collection_t* c = mongoc_client_get_collection(client_, "vorn", coll.c_str());
  bson_error_t error;
  bool ok = mongoc_collection_insert_one(c, doc, nullptr, nullptr, &error);
  mongoc_collection_destroy(c);
  if (!ok) throw std::runtime_error(std::string("insert failed: ") + error.message);
}

// Sends batches of 1000, so a count of 2500 makes 1000, 1000 and 500. fill gets the index, from 0,
// and an empty document to complete.
void Mongo::insertMany(const std::string& coll, int64_t count,
                       const std::function<void(int64_t, bson_t*)>& fill) {
  mongoc_collection_t* c = mongoc_client_get_collection(client_, "vorn", coll.c_str());
  bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false));
  for (int64_t start = 0; start < count; start += 1000) {
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, opts);
    for (int64_t i = start; i < std::min(count, start + 1000); ++i) {
      bson_t doc = BSON_INITIALIZER;
      fill(i, &doc);
      mongoc_bulk_operation_insert(bulk, &doc);
      bson_destroy(&doc);
    }
    bson_t reply;
    bson_error_t error;
    bool ok = mongoc_bulk_operation_execute(bulk, &reply, &error) != 0;
    // The reply is initialized even when execution fails, so it is freed before the result is
    // checked.
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(bulk);
    if (!ok) {
      bson_destroy(opts);
      mongoc_collection_destroy(c);
      throw std::runtime_error(std::string("bulk insert failed: ") + error.message);
    }
  }
  bson_destroy(opts);
  mongoc_collection_destroy(c);
}

void Mongo::insertJson(const std::string& coll, const std::vector<std::string>& docs) {
  for (const auto& json : docs) {
    bson_t* doc = fromJson(json);
    insert(coll, doc);
    bson_destroy(doc);
  }
}

// Sorting by _id gives a stable order, so two readings can be compared.
std::vector<std::string> Mongo::allJson(const std::string& coll) {
  mongoc_collection_t* c = mongoc_client_get_collection(client_, "vorn", coll.c_str());
  bson_t* filter = bson_new();
  bson_t* opts = fromJson(R"({"sort": {"_id": 1}})");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, filter, opts, nullptr);
  std::vector<std::string> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(toJson(doc));
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on failure; only this call, made before
  // the cursor is destroyed, tells them apart.
  bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  bson_destroy(opts);
  mongoc_collection_destroy(c);
  if (failed) throw std::runtime_error(std::string("find failed: ") + error.message);
  return out;
}

std::optional<std::string> Mongo::findJson(const std::string& coll, int id) {
  mongoc_collection_t* c = mongoc_client_get_collection(client_, "vorn", coll.c_str());
  bson_t* filter = BCON_NEW("_id", BCON_INT32(id));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
  std::optional<std::string> out;
  const bson_t* doc;
  if (mongoc_cursor_next(cursor, &doc)) out = toJson(doc);
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  mongoc_collection_destroy(c);
  return out;
}

// Looks up a top-level key and returns its value as JSON, so a string keeps its quotes and cannot
// be mistaken for the bare <missing>.
std::string Mongo::field(const std::string& coll, int id, const std::string& key) {
  mongoc_collection_t* c = mongoc_client_get_collection(client_, "vorn", coll.c_str());
  bson_t* filter = BCON_NEW("_id", BCON_INT32(id));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
  std::string out = "<missing>";
  const bson_t* doc;
  bson_iter_t it;
  if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&it, doc, key.c_str())) {
    // Only whole documents can be turned into JSON, so the value is wrapped in one and cut out
    // again.
    bson_t wrapper = BSON_INITIALIZER;
    bson_append_iter(&wrapper, "v", 1, &it);
    std::string json = toJson(&wrapper);
    bson_destroy(&wrapper);
    // {"v" : X } -> X
    auto colon = json.find(':');
    // In { "v" : "pending" }, 19 characters long, the colon is at 6: the value starts at 8 and has
    // 19 - 6 - 4 = 9 characters.
    out = json.substr(colon + 2, json.size() - colon - 4);
  }
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  mongoc_collection_destroy(c);
  return out;
}

// Meant for building documents: it lacks the blanks that field() returns, so the two texts do not
// compare equal.
std::string dateJson(int64_t ms) {
  return R"({"$date":{"$numberLong":")" + std::to_string(ms) + R"("}})";
}

// Wall-clock time, comparable with stored dates; the timeouts above use the steady clock, which
// clock changes do not move.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace testing_support
