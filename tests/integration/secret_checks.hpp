#pragma once
// What the connection-string tests share: the credentials they use and the check that no output
// holds any form of them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "log_text.hpp"
#include "netns.hpp"

namespace secret_checks {

inline const std::string kUser = "vorn-user";
inline const std::string kPassword = "pA55-w0rd-XYZ";
// Needs percent-encoding in the string; both forms must stay out of the output.
inline const std::string kSpecialPassword = "pA55@w0rd:XYZ/%";

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

inline void expectNoSecrets(const std::string& where, const std::string& text,
                            const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    EXPECT_EQ(text.find(s), std::string::npos) << where << " holds \"" << s << "\":\n" << text;
  }
}

// Starts the monitor with `uri` (inside `ns` when given) and checks that it fails as a start-up
// must: exit status 1 after exactly one fatal line `message`, nothing on standard output, no form
// of the secret anywhere, no driver segment left behind, and at the deadline (19-26 s) or at once.
inline void expectFatalWithoutSecrets(const testing_support::NetNamespace* ns,
                                      const std::string& uri, const std::string& password,
                                      const std::string& message, bool untilDeadline) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  testing_support::MonitorRun m(ns, uri);
  auto code = m.waitExit(45s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(code.has_value()) << "still running after 45 s:\n" << m.stderrText();
  EXPECT_EQ(*code, 1);

  const std::string log = m.stderrText();
  const size_t stamp = testing_support::logTimePrefixLength(log);
  ASSERT_NE(stamp, 0u) << log;
  EXPECT_EQ(log.substr(stamp), message + "\n");
  EXPECT_EQ(m.stdoutText(), "");
  expectNoSecrets("the log", log, testing_support::secretForms(kUser, password, uri));
  // Nor does it leave the driver's counter segment behind for a later process with its pid.
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(m.pid())));
  if (untilDeadline) {
    EXPECT_GE(took, 19s);
    EXPECT_LE(took, 26s);
  } else {
    EXPECT_LT(took, 5s);
  }
}

}  // namespace secret_checks
