#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"

namespace monitor {
namespace {

TEST(DashboardUrl, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":8080", "http://localhost:8080/"},    {":0", "http://localhost:0/"},
      {"0.0.0.0:80", "http://localhost:80/"}, {"127.0.0.1:9000", "http://127.0.0.1:9000/"},
      {"[::1]:9000", "http://[::1]:9000/"},
  };
  for (const auto& [addr, url] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(dashboardUrl(addr), url);
  }
}

TEST(DashboardUrl, NamesTheBoundPort) {
  struct Case {
    std::string addr;
    unsigned short bound;
    std::string url;
  };
  const std::vector<Case> cases = {
      {":0", 41234, "http://localhost:41234/"},
      {":", 41234, "http://localhost:41234/"},
      {":8080", 8080, "http://localhost:8080/"},
      {"0.0.0.0:0", 5, "http://localhost:5/"},
      {"[::]:0", 65535, "http://localhost:65535/"},
      {"127.0.0.1:", 1024, "http://127.0.0.1:1024/"},
      {"127.0.0.1:0", 40000, "http://127.0.0.1:40000/"},
      {"[::1]:0", 40000, "http://[::1]:40000/"},
      {"myhost.example:0", 40000, "http://myhost.example:40000/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(dashboardUrl(c.addr, c.bound), c.url);
  }
}

}  // namespace
}  // namespace monitor
