#pragma once
// What the connection-string tests share: the credentials they use and the check that no output
// holds any form of them.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace secret_checks {

inline const std::string kUser = "vorn-user";
inline const std::string kPassword = "pA55-w0rd-XYZ";
// Needs percent-encoding in the string; both forms must stay out of the output.
inline const std::string kSpecialPassword = "pA55@w0rd:XYZ/%";
inline const std::regex kTimePrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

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

}  // namespace secret_checks
