// The Windows release archive (scripts/package-windows.sh), run under Wine by
// scripts/test-windows.sh, which sets MONITOR_WINDOWS_ARCHIVE to the archive's path: unpacked into
// a fresh directory, its monitor.exe serves from there, and the archive holds what it promises.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The options the usage text lists: each line (after the first) of two spaces, then "-name" or
// "-name type", names of letters, digits and '_'; given without the two spaces. A line right after
// an option line is its description, never an option.
std::vector<std::string> usageOptionLines(std::string_view usage) {
  auto word = [](std::string_view w) { return !w.empty() && std::ranges::all_of(w, isWordChar); };
  std::vector<std::string> out;
  size_t start = usage.find('\n');
  while (start != std::string_view::npos) {
    const size_t from = start + 1;
    const size_t end = usage.find('\n', from);
    if (end == std::string_view::npos) break;
    const std::string_view line = usage.substr(from, end - from);
    start = end;
    if (!line.starts_with("  -")) continue;
    const std::string_view option = line.substr(2);
    const std::string_view name = option.substr(1, option.find(' ') - 1);
    const size_t space = option.find(' ');
    const bool shaped =
        word(name) && (space == std::string_view::npos || word(option.substr(space + 1)));
    if (!shaped) continue;
    out.emplace_back(option);
    start = usage.find('\n', end + 1);  // the description line that follows
  }
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` as UTF-16LE bytes (ASCII only), as Windows resources hold strings.
std::string utf16(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The full path of a program found on PATH, or the name itself.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

class WindowsArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* archive = std::getenv("MONITOR_WINDOWS_ARCHIVE");
    if (archive == nullptr || !monitorWrapped()) {
      GTEST_SKIP() << "needs the Windows archive and Wine: scripts/test-windows.sh";
    }
    archive_ = archive;
  }
  std::string archive_;
};

TEST_F(WindowsArchive, UnpackedMonitorServesAndTheArchiveHoldsItsDocuments) {
  const std::string name = std::string("monitor-") + MONITOR_VERSION + "-windows-x64";
  ASSERT_EQ(std::filesystem::path(archive_).filename().string(), name + ".zip");

  TempDir dir;
  {
    ChildProcess unzip({.program = onPath("unzip"),
                        .args = {"-q", archive_, "-d", dir.path()},
                        .stderrPath = dir.path() + "/unzip.log"});
    auto code = unzip.waitExit(60s);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << unzip.stderrText();
  }
  const std::filesystem::path top = std::filesystem::path(dir.path()) / name;
  const auto exe = top / "monitor.exe";
  ASSERT_TRUE(std::filesystem::is_regular_file(exe));

  // Everything sits in one directory named after the archive.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != "unzip.log") entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{name});

  // The file's properties show the project's version.
  const std::string binary = readFile(exe);
  for (const std::string key : {"FileVersion", "ProductVersion"}) {
    SCOPED_TRACE(key);
    // The key, its terminating null, up to two bytes of padding to a 32-bit boundary, the value.
    auto at = binary.find(utf16(key) + std::string(2, '\0'));
    ASSERT_NE(at, std::string::npos);
    at += 2 * key.size() + 2;
    if (binary.compare(at, 2, std::string(2, '\0')) == 0) at += 2;
    EXPECT_EQ(binary.substr(at, 2 * std::string(MONITOR_VERSION).size() + 2),
              utf16(MONITOR_VERSION) + std::string(2, '\0'));
  }

  // README.txt: the connection string in cmd and in PowerShell, how to start, and every option
  // the program itself lists.
  const std::string readme = readFile(top / "README.txt");
  EXPECT_NE(readme.find(std::string("Vorn monitor ") + MONITOR_VERSION), std::string::npos);
  EXPECT_NE(readme.find("set \"MONGODB_URI=mongodb"), std::string::npos) << readme;
  EXPECT_NE(readme.find("$env:MONGODB_URI = 'mongodb"), std::string::npos) << readme;
  EXPECT_NE(readme.find(".\\monitor.exe"), std::string::npos) << readme;
  EXPECT_EQ(readme.find("\n"), readme.find("\r\n") + 1) << "Windows line ends";
  auto command = [&](std::vector<std::string> args) {
    auto words = monitorCommand();
    words.back() = exe.string();
    ChildProcess::Options o{.program = words.front()};
    o.args.assign(std::next(words.begin()), words.end());
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
  };
  {
    auto o = command({"-h"});
    o.stderrPath = dir.path() + "/help.log";
    ChildProcess help(std::move(o));
    auto code = help.waitExit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string usage = help.stderrText();
    int options = 0;
    for (const std::string& option : usageOptionLines(usage)) {
      ++options;
      SCOPED_TRACE(option);
      EXPECT_NE(readme.find("\r\n    " + option + " "), std::string::npos) << readme;
    }
    EXPECT_GE(options, 3) << usage;
  }

  // Licence texts of the libraries linked in.
  for (const std::string licence :
       {"mongo-c-driver-and-libbson", "mongo-c-driver-third-party-notices", "libdeflate", "zstd",
        "prometheus-cpp", "libsodium", "openssl", "boost", "fmt", "zlib",
        "mingw-w64-runtime-and-winpthreads", "gcc-runtime-libstdc++-libgcc"}) {
    SCOPED_TRACE(licence);
    EXPECT_GT(std::filesystem::file_size(top / "licenses" / (licence + ".txt")), 500u);
  }
  EXPECT_NE(readFile(top / "licenses" / "boost.txt").find("Boost Software License - Version 1.0"),
            std::string::npos);

  // Started from the unpacked directory, against the test database.
  TestDatabase db;
  Mongo mongo(db.uri());
  mongo.insertJson("faculty", {R"({"_id":1,"srNo":1,"status":"pending"})",
                               R"({"_id":2,"srNo":2,"status":"done"})"});
  const int port = freePort();
  auto o = command({"-addr", "127.0.0.1:" + std::to_string(port), "-open=false"});
  o.env = {{"MONGODB_URI", db.uri()}};
  o.stderrPath = dir.path() + "/monitor.log";
  ChildProcess monitor(std::move(o));
  HttpReply stats;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    stats = httpRequest(port, "GET", "/api/stats", {}, 10s);
    if (stats.ok || !monitor.running()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(stats.ok) << monitor.stderrText();
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.body.find(R"("total":2)"), std::string::npos) << stats.body;
}

}  // namespace
