// The monitor as a process: command line, start-up, logging and the listen failure.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "fixtures.hpp"
#include "log_text.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The descriptor and its target from a line of `ls -l /proc/PID/fd`: the first " -> " right
// after a number, the number, and the rest of the line.
std::optional<std::pair<int, std::string>> fdEntry(std::string_view line) {
  constexpr std::string_view kArrow = " -> ";
  for (size_t arrow = line.find(kArrow); arrow != std::string_view::npos;
       arrow = line.find(kArrow, arrow + 1)) {
    size_t first = arrow;
    while (first > 0 && line[first - 1] >= '0' && line[first - 1] <= '9') --first;
    if (first == arrow) continue;
    return std::pair{std::stoi(std::string(line.substr(first, arrow - first))),
                     std::string(line.substr(arrow + kArrow.size()))};
  }
  return std::nullopt;
}

class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new TestDatabase(); }
  static void TearDownTestSuite() { delete db; }
  static TestDatabase* db;
};
TestDatabase* Startup::db = nullptr;

TEST_F(Startup, LogsTheStartUpLineAndServes) {
  MonitorProcess m(db->uri(), {"-coll", "student"});
  ASSERT_TRUE(m.waitReady()) << m.log();
  const std::string log = m.log();
  EXPECT_TRUE(isLogLine(
      log, "monitor serving http://127.0.0.1:" + std::to_string(m.port()) + "/ (coll=student)"))
      << log;
  auto reply = m.get("/api/stats-all");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with(R"({"active":"student",)")) << reply.body;
}

TEST_F(Startup, OptionErrorsExitTwoWithoutConnecting) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"-port", "9"}, 2, "flag provided but not defined: -port"},
      {{"-coll"}, 2, "flag needs an argument: -coll"},
      {{"-open=nope"}, 2, "invalid boolean value \"nope\" for -open: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-h"}, 0, "Usage of " + monitorShownName("./monitor") + ":"},
      {{"--help"}, 0, "Usage of " + monitorShownName("./monitor") + ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLine);
    // An unreachable database: had the monitor tried to connect, it would not end at once.
    ChildProcess::Options o = monitorOptions(c.args, "./monitor");
    o.env = {{"MONGODB_URI", "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=30000"}};
    o.stderrPath = ::testing::TempDir() + "/opt.log";
    ChildProcess p(std::move(o));
    auto code = p.waitExit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.exitCode);
    std::string err = p.stderrText();
    EXPECT_TRUE(err.starts_with(c.firstLine + "\n") ||
                (c.exitCode == 0 && err.starts_with(c.firstLine)))
        << err;
    EXPECT_NE(err.find("  -addr string\n    \tlisten address (default \":8080\")\n"),
              std::string::npos);
  }
}

TEST_F(Startup, MissingConnectionStringIsFatal) {
  MonitorProcess m("", {});  // MONGODB_URI unset
  auto code = m.process().waitExit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  std::string log = m.log();
  EXPECT_TRUE(isLogLineStarting(log, "MONGODB_URI is not set: set it to ")) << log;
}

TEST_F(Startup, EmptyConnectionStringIsFatal) {
  ChildProcess::Options o = monitorOptions({"-open=false"});
  o.env = {{"MONGODB_URI", ""}};
  o.stderrPath = ::testing::TempDir() + "/empty.log";
  ChildProcess p(std::move(o));
  auto code = p.waitExit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(p.stderrText().find("MONGODB_URI is not set"), std::string::npos);
}

TEST_F(Startup, UnreachableDatabaseExitsOneAfterTheDeadline) {
  const std::string secret = "s3cr3t-Pa55";
  const int port = freePort();  // nothing listens there
  const std::string uri =
      "mongodb://vorn:" + secret + "@127.0.0.1:" + std::to_string(port) + "/?appName=VORN";
  auto started = std::chrono::steady_clock::now();
  MonitorProcess m(uri, {});
  auto code = m.process().waitExit(40s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_GE(took, 19s);
  EXPECT_LE(took, 26s);
  const std::string log = m.log();
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find("monitor serving"), std::string::npos);
  EXPECT_TRUE(isLogLineStarting(log, "No suitable servers found")) << log;
}

TEST_F(Startup, BadConnectionStringNeverEchoesThePassword) {
  const std::vector<std::string> uris = {
      "mongodb://vorn:hunter2-secret@127.0.0.1:1/?unknownOption=%%%",
      "mongodb+srv://vorn:hunter2-secret@localhost/?retryWrites=true&w=majority&appName=VORN",
      "mongodb+srv://vorn:hunter2-secret@a:27017/",
      "postgres://vorn:hunter2-secret@host/",
  };
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri.substr(0, 10));
    MonitorProcess m(uri, {});
    auto code = m.process().waitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    const std::string log = m.log();
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("vorn:"), std::string::npos) << log;
    EXPECT_TRUE(isLogLineStarting(log, "")) << log;
  }
}

// Text outside ASCII in the arguments and in the connection string arrives as UTF-8 (on Windows the
// narrow command line and environment are in the ANSI code page, which holds neither the letters
// nor UTF-8). The test database takes any user and password with the PLAIN mechanism; the driver
// refuses a connection string whose user or password is not UTF-8, so the connection is what
// shows the password arrived whole. The password is still never logged.
TEST_F(Startup, NonAsciiCollectionAndPasswordArriveAsUtf8) {
  if (!testDbTakesPlainSignIn()) GTEST_SKIP() << testDbName() << " has no sign-in";
  const std::string coll = "\xc3\xa9tudiant-\xd0\xb6\xe2\x82\xac";  // "étudiant-ж€"
  const std::string user = "us\xc3\xa9r";
  const std::string password = "p\xc3\xa4ssw\xc3\xb6rd-\xce\xbb";  // "pässwörd-λ"
  const std::string prefix = "mongodb://";
  ASSERT_TRUE(db->uri().starts_with(prefix)) << db->uri();
  const std::string uri = prefix + user + ":" + password + "@" + db->uri().substr(prefix.size()) +
                          "?authMechanism=PLAIN&serverSelectionTimeoutMS=15000";
  MonitorProcess m(uri, {"-coll", coll});
  ASSERT_TRUE(m.waitReady()) << m.log();
  const std::string log = m.log();
  EXPECT_NE(log.find("monitor serving http://127.0.0.1:" + std::to_string(m.port()) +
                     "/ (coll=" + coll + ")\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("p\xc3\xa4ssw"), std::string::npos) << log;
  auto all = m.get("/api/stats-all");
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(all.body.starts_with(R"({"active":")" + coll + R"(",)")) << all.body;
  auto page = m.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>VORN Filler Monitor \xe2\x80\x94 " + coll + "</title>"),
            std::string::npos)
      << page.body.substr(0, 400);
  // A read of the collection goes through the authenticated connection.
  auto stats = m.get("/api/stats");
  EXPECT_EQ(stats.status, 200) << stats.body;
}

TEST_F(Startup, ColonPortListensOnIpv4AndIpv6) {
  MonitorProcess m(db->uri(), {"-addr", ":0", "-open=false"}, false);
  const int port = m.port();
  ASSERT_NE(port, 0) << m.log();
  ASSERT_TRUE(m.waitForStderr(
      "monitor serving http://localhost:" + std::to_string(port) + "/ (coll=faculty)", 30s))
      << m.log();
  std::vector<std::string> addresses = {"127.0.0.1"};
  if (hasIpv6Loopback()) addresses.push_back("::1");
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    HttpReply reply;
    // The start-up line comes just before the listener opens.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      reply = httpRequestTo(address, port, "GET", "/api/switch?coll=student", 5s);
      if (reply.ok || !m.process().running()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(reply.ok) << m.log();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "student\n");
  }
}

TEST_F(Startup, PortInUseIsFatalAfterTheStartUpLine) {
  MonitorProcess first(db->uri(), {});
  ASSERT_TRUE(first.waitReady());
  MonitorProcess second(
      db->uri(), {"-addr", "127.0.0.1:" + std::to_string(first.port()), "-open=false"}, false);
  auto code = second.process().waitExit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string log = second.log();
  auto serving = log.find("monitor serving http://127.0.0.1:" + std::to_string(first.port()) +
                          "/ (coll=faculty)\n");
  auto listen = log.find("listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: ");
  ASSERT_NE(serving, std::string::npos) << log;
  ASSERT_NE(listen, std::string::npos) << log;
  EXPECT_LT(serving, listen);
  // The first monitor is unaffected.
  EXPECT_EQ(first.get("/api/switch?coll=student").status, 200);
}

}  // namespace

namespace {

class BrowserOpening : public Startup {};

TEST_F(BrowserOpening, RunsTheOpenerWithTheUrlHalfASecondLater) {
  TempDir bin;
  const std::string record = bin.path() + "/opened";
  {
    std::ofstream script(bin.path() + "/xdg-open");
    // The opener's standard streams must be the null device, not the monitor's, and it must hold
    // no other descriptor of the monitor's. A second shell lists the opener's descriptors as the
    // opener received them, plus the one it reads this script on (the redirection is made in the
    // second shell: a shell may make it in itself for a simple command, first moving its own
    // standard output to another descriptor).
    script << "#!/bin/sh\n"
              "sh -c 'ls -l /proc/$1/fd > \"$2\"' sh $$ '" +
                  record +
                  ".fds'\n"
                  "in0=$(readlink /proc/$$/fd/0); out1=$(readlink /proc/$$/fd/1); err2=$(readlink "
                  "/proc/$$/fd/2)\n"
                  "printf '%s\\n' \"$*\" \"$in0\" \"$out1\" \"$err2\" > '" +
                  record +
                  ".tmp'\n"
                  "mv '" +
                  record + ".tmp' '" + record + "'\n";
  }
  std::filesystem::permissions(bin.path() + "/xdg-open", std::filesystem::perms::owner_all);
  const std::string path = bin.path() + ":" + std::getenv("PATH");
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    std::filesystem::remove(record);
    MonitorProcess m(db->uri(), {"-addr", ":0", open ? "-open" : "-open=false"}, false,
                     {{"PATH", path}});
    const int port = m.port();
    ASSERT_NE(port, 0) << m.log();
    ASSERT_TRUE(m.waitForStderr(
        "monitor serving http://localhost:" + std::to_string(port) + "/ (coll=faculty)", 20s));
    auto logged = std::chrono::steady_clock::now();
    const auto wait = open ? 5000ms : 1500ms;  // the opener starts half a second after the line
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() - logged < wait) {
      std::this_thread::sleep_for(10ms);
    }
    if (!open) {
      EXPECT_FALSE(std::filesystem::exists(record));
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_GE(std::chrono::steady_clock::now() - logged, 400ms);
    std::ifstream in(record);
    std::string url, in0, out1, err2;
    std::getline(in, url);
    std::getline(in, in0);
    std::getline(in, out1);
    std::getline(in, err2);
    EXPECT_EQ(url, "http://localhost:" + std::to_string(port) + "/");
    EXPECT_EQ(in0, "/dev/null");
    EXPECT_EQ(out1, "/dev/null");
    EXPECT_EQ(err2, "/dev/null");
    // Every descriptor the opener holds: the listener or a database connection among them would
    // outlive the monitor in a browser the opener starts.
    std::ifstream fds(record + ".fds");
    std::map<int, std::string> held;
    for (std::string line; std::getline(fds, line);) {
      // "lr-x------ 1 user user 64 Jan 31 23:59 0 -> /dev/null": the number before the arrow.
      const auto entry = fdEntry(line);
      if (!entry) continue;
      if (entry->second == std::filesystem::canonical(bin.path() + "/xdg-open").string()) continue;
      held[entry->first] = entry->second;
    }
    const std::map<int, std::string> expected = {
        {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_EQ(held, expected);
    m.process().signal(SIGKILL);
    m.process().waitExit(5s);
  }
}

// Every socket of the monitor (the listener, an open HTTP connection, the database's) is
// close-on-exec, so no program it starts inherits one, whatever the opener does.
TEST_F(BrowserOpening, EverySocketIsCloseOnExec) {
  MonitorProcess m(db->uri(), {"-addr", "127.0.0.1:0", "-open=false"});
  ASSERT_TRUE(m.waitReady()) << m.log();
  const std::string proc = "/proc/" + std::to_string(m.process().pid());
  auto socketsHeld = [&proc] {
    std::map<int, bool> sockets;  // descriptor -> close-on-exec
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (ec || !target.string().starts_with("socket:")) continue;
      std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        if (line.starts_with("flags:")) {
          sockets[std::stoi(entry.path().filename().string())] =
              (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
        }
      }
    }
    return sockets;
  };
  // The sockets whose local port is the monitor's: its listener and its side of each connection.
  auto inodesOnPort = [&proc](int port) {
    std::set<std::string> inodes;
    std::ifstream table(proc + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) inodes.insert(inode);
    }
    return inodes;
  };
  auto descriptorsOf = [&proc](const std::set<std::string>& inodes) {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (!ec && target.starts_with("socket:[") &&
          inodes.contains(target.substr(8, target.size() - 9))) {
        fds.insert(std::stoi(entry.path().filename().string()));
      }
    }
    return fds;
  };
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(m.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string partial = "GET / HTTP/1.1\r\n";  // the connection stays open, mid-request
  ASSERT_EQ(::send(client, partial.data(), partial.size(), 0),
            static_cast<ssize_t>(partial.size()));
  // The listener and the server's side of the connection, once it is accepted.
  std::set<int> own;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until;) {
    own = descriptorsOf(inodesOnPort(m.port()));
    if (own.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto sockets = socketsHeld();
  ::close(client);
  EXPECT_EQ(own.size(), 2u);
  for (int fd : own) EXPECT_TRUE(sockets.contains(fd)) << fd;
  EXPECT_GT(sockets.size(), own.size());  // the database's too
  for (const auto& [fd, closeOnExec] : sockets) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(closeOnExec);
  }
}

TEST_F(BrowserOpening, AMissingOpenerIsIgnored) {
  // A search path with no opener that can start: none in the first directory, and in the second
  // one whose interpreter is missing, which fails as a missing program does. The system opens that
  // one to start it: so the test sees that the monitor has tried.
  TempDir empty, broken;
  const std::string opener = broken.path() + "/xdg-open";
  std::ofstream(opener) << "#!/nonexistent/interpreter\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, opener.c_str(), IN_OPEN), 0);
  MonitorProcess m(db->uri(), {"-open"}, true, {{"PATH", empty.path() + ":" + broken.path()}});
  ASSERT_TRUE(m.waitReady());
  pollfd tried{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&tried, 1, 10'000), 1) << "the monitor never tried to start an opener";
  ::close(watch);
  EXPECT_TRUE(m.process().running());
  EXPECT_EQ(m.get("/api/switch?coll=student").body, "student\n");
  // The start-up line and the action log's line of that switch: nothing of the opener.
  const std::string log = m.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find(" action switch by \"127.0.0.1\" on \"student\""), std::string::npos) << log;
}

}  // namespace

namespace {

// The Windows opener, with the Windows monitor run through MONITOR_COMMAND under Wine
// (scripts/test-windows.sh, which sets CMD_STANDIN_DIR to the Windows path of a directory holding
// a stand-in cmd.exe). WINEPATH puts a directory first on a Windows program's search path under
// Wine; Wine hands a URL given to "start" to the Unix opener xdg-open found on PATH.
class WindowsBrowserOpening : public Startup {
 protected:
  void SetUp() override {
    if (!monitorWrapped() || std::getenv("CMD_STANDIN_DIR") == nullptr) {
      GTEST_SKIP() << "needs the Windows monitor under Wine: scripts/test-windows.sh";
    }
  }
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WindowsBrowserOpening, RunsCmdStartWithTheUrlAndIgnoresItsFailure) {
  TempDir dir;
  const std::string record = dir.path() + "/opened";
  {
    std::ofstream script(dir.path() + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$*\" > '" << record << ".tmp'\nmv '" << record << ".tmp' '"
           << record << "'\n";
  }
  std::filesystem::permissions(dir.path() + "/xdg-open", std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    bool open;
    std::map<std::string, std::string> env;
    std::string
        recorded;  // what reaches the record: the URL, or cmd's command line; {} for nothing
  };
  const int port = freePort();
  const std::string url = "http://localhost:" + std::to_string(port) + "/";
  const std::vector<Case> cases = {
      {"the system's cmd and start hand the URL on",
       true,
       {{"PATH", dir.path() + ":" + std::getenv("PATH")}},
       url},
      {"a failing cmd first on the search path",
       true,
       {{"WINEPATH", std::getenv("CMD_STANDIN_DIR")}, {"CMD_STANDIN_RECORD", record}},
       "cmd /c start " + url},
      {"-open=false runs nothing",
       false,
       {{"WINEPATH", std::getenv("CMD_STANDIN_DIR")},
        {"CMD_STANDIN_RECORD", record},
        {"PATH", dir.path() + ":" + std::getenv("PATH")}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    MonitorProcess m(db->uri(),
                     {"-addr", ":" + std::to_string(port), c.open ? "-open" : "-open=false"}, false,
                     c.env);
    ASSERT_TRUE(m.waitForStderr("monitor serving " + url + " (coll=faculty)", 30s)) << m.log();
    const auto wait = c.open ? 20s : 2s;
    for (auto until = std::chrono::steady_clock::now() + wait;
         !std::filesystem::exists(record) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    if (c.recorded.empty()) {
      EXPECT_FALSE(std::filesystem::exists(record));
    } else {
      ASSERT_TRUE(std::filesystem::exists(record)) << m.log();
      EXPECT_EQ(readWhole(record), c.recorded);
    }
    // Whatever the opener did, the monitor serves on, and nothing the opener wrote reached its
    // console: the start-up line and the action log's line of the switch are all.
    EXPECT_TRUE(m.process().running());
    EXPECT_EQ(httpRequest(port, "GET", "/api/switch?coll=student").body, "student\n");
    const std::string log = m.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find(" action switch by \"127.0.0.1\" on \"student\""), std::string::npos) << log;
    m.process().signal(SIGKILL);
    m.process().waitExit(10s);
  }
}

}  // namespace
