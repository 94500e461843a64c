// The monitor as a process: command line, start-up, logging and the listen failure.

#include <gtest/gtest.h>

#include <regex>

#include "fixtures.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {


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
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} monitor serving http://127\.0\.0\.1:)" +
                                                std::to_string(m.port()) + R"(/ \(coll=student\)\n$)")))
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
      {{"-h"}, 0, "Usage of ./monitor:"},
      {{"--help"}, 0, "Usage of ./monitor:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLine);
    // An unreachable database: had the monitor tried to connect, it would not end at once.
    ChildProcess p({.program = monitorBinary(), .args = c.args,
                    .env = {{"MONGODB_URI", "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=30000"}},
                    .stderrPath = ::testing::TempDir() + "/opt.log", .argv0 = "./monitor"});
    auto code = p.waitExit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.exitCode);
    std::string err = p.stderrText();
    EXPECT_TRUE(err.starts_with(c.firstLine + "\n") || (c.exitCode == 0 && err.starts_with(c.firstLine))) << err;
    EXPECT_NE(err.find("  -addr string\n    \tlisten address (default \":8080\")\n"), std::string::npos);
  }
}

TEST_F(Startup, MissingConnectionStringIsFatal) {
  MonitorProcess m("", {});  // MONGODB_URI unset
  auto code = m.process().waitExit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  std::string log = m.log();
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} MONGODB_URI is not set: set it to [^\n]*\n)")))
      << log;
}

TEST_F(Startup, EmptyConnectionStringIsFatal) {
  ChildProcess p({.program = monitorBinary(), .args = {"-open=false"}, .env = {{"MONGODB_URI", ""}},
                  .stderrPath = ::testing::TempDir() + "/empty.log"});
  auto code = p.waitExit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(p.stderrText().find("MONGODB_URI is not set"), std::string::npos);
}

TEST_F(Startup, UnreachableDatabaseExitsOneAfterTheDeadline) {
  const std::string secret = "s3cr3t-Pa55";
  const int port = freePort();  // nothing listens there
  const std::string uri = "mongodb://vorn:" + secret + "@127.0.0.1:" + std::to_string(port) + "/?appName=VORN";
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
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} No suitable servers found[^\n]*\n)"))) << log;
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
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)"))) << log;
  }
}

TEST_F(Startup, PortInUseIsFatalAfterTheStartUpLine) {
  MonitorProcess first(db->uri(), {});
  ASSERT_TRUE(first.waitReady());
  MonitorProcess second(db->uri(), {"-addr", "127.0.0.1:" + std::to_string(first.port()), "-open=false"}, false);
  auto code = second.process().waitExit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string log = second.log();
  auto serving = log.find("monitor serving http://127.0.0.1:" + std::to_string(first.port()) + "/ (coll=faculty)\n");
  auto listen = log.find("listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: ");
  ASSERT_NE(serving, std::string::npos) << log;
  ASSERT_NE(listen, std::string::npos) << log;
  EXPECT_LT(serving, listen);
  // The first monitor is unaffected.
  EXPECT_EQ(first.get("/api/switch?coll=student").status, 200);
}

}  // namespace
