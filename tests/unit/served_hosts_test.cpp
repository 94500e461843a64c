/*
 * Checks which Host headers the server answers to, from parsing the header up to refusing a
 * request. The first tests call the parser, the allow rule and the list of machine names directly.
 * The last one sends requests through dispatch, with one extra name added to the hooks, and
 * expects a 403 on every listed route for a host that is not served.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "api/handlers.hpp"
#include "http/dispatch.hpp"
#include "http/served_hosts.hpp"
#include "page/page.hpp"
#include "test_app.hpp"

namespace monitor {
namespace {

// The result has no port, brackets or trailing dot and is in lower case. A bare "::1" comes back
// whole: its last colon is not taken for the start of a port.
TEST(ServedHosts, HostOfHeader) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost:8080", "localhost"},
      {"LOCALHOST", "localhost"},
      {"localhost.:8080", "localhost"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:8080", "::1"},
      {"[::1]", "::1"},
      {"[FE80::1]:1", "fe80::1"},
      {"Example.ORG.", "example.org"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& [header, host] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(hostOfHeader(header), host);
  }
}

TEST(ServedHosts, AllowedHosts) {
  // Written as the rule compares them, in lower case and without a trailing dot. Literal addresses
  // and localhost are allowed without being listed.
  const std::vector<std::string> names = {"box", "box.lan.example", "listen.example"};
  struct Case {
    std::string header;
    bool allowed;
  };
  // Names match whole or at a dot: "app.localhost" passes and "xlocalhost" does not, and listing
  // "box.lan.example" does not admit "lan.example". The raw header's form counts too, so "::1" is
  // refused although "[::1]:8080" is allowed.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"10.1.2.3:8080", true},
      {"[::1]:8080", true},
      {"[fe80::1]:8080", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"localhost.:8080", true},
      {"app.localhost:8080", true},
      {"a.b.localhost", true},
      {"box:8080", true},
      {"BOX.lan.example:8080", true},
      {"box.lan.example.:8080", true},
      {"listen.example:9000", true},
      // Names of other sites, the rebinding case among them.
      {"attacker.example:8080", false},
      {"attacker.example", false},
      {"localhost.attacker.example:8080", false},
      {"notlocalhost:8080", false},
      {"xlocalhost", false},
      {"box.attacker.example", false},
      {"lan.example", false},
      {"127.0.0.1.attacker.example", false},
      {"x", false},
      // Literals as a URL never writes them, and empty hosts.
      {"[127.0.0.1]:80", false},
      {"::1", false},
      {"", false},
      {":8080", false},
      {"[]:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(hostAllowed(c.header, names), c.allowed);
  }
}

TEST(ServedHosts, MachineNamesIncludeTheHostName) {
  const std::string own = boost::asio::ip::host_name();
  std::string lower = own;
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  const auto names = machineHostNames();
  EXPECT_NE(std::ranges::find(names, lower), names.end());
  // The short name must be listed as well, "box" for "box.lan.example". Without a dot, find gives
  // npos and substr returns the whole name.
  EXPECT_NE(std::ranges::find(names, lower.substr(0, lower.find('.'))), names.end());
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(n.empty());
    EXPECT_FALSE(n.ends_with('.'));
    EXPECT_TRUE(ServedHosts(names).serves(n + ":8080"));
  }
  // When the host name has no dot, its full and short forms are equal, and the list must still
  // hold it once.
  EXPECT_EQ(std::ranges::count(names, lower), 1);
}

// Every route, the page included, answers only for a host of this server.
TEST(ServedHosts, DispatchRefusesOtherHostsOnEveryRoute) {
  auto app = makeTestApp("faculty");
  ASSERT_TRUE(app);
  ServerHooks hooks = testHooks(*app);
  hooks.hosts.add("listen-host.example");
  struct Case {
    std::string host;
    int status;  // of GET /api/switch?coll=student
  };
  const std::vector<Case> cases = {
      {"attacker.example:8080", 403},
      {"ATTACKER.example", 403},
      {"localhost.attacker.example", 403},
      {"localhost:8080", 200},
      {"127.0.0.1:8080", 200},
      {"[::1]:8080", 200},
      {"listen-host.example:8080", 200},
  };
  for (const std::string target :
       {"/", "/api/switch?coll=student", "/api/rows", "/api/stats", "/api/stats-all",
        "/api/retry?srNo=1", "/api/reclaim", "/metrics", "/healthz", "/x//y"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(target + " Host: " + c.host);
      Request r;
      r.method = "GET";
      r.headers = {{"Host", c.host}};
      Response w = dispatch(hooks, r, target);
      if (c.status == 403) {
        EXPECT_EQ(w.status, 403);
        // The message quotes the parsed host, so "ATTACKER.example" appears in lower case and a
        // port is left out.
        EXPECT_EQ(
            w.body,
            "host \"" + hostOfHeader(c.host) +
                "\" is not served here: use localhost, an IP address or this machine's name\n");
        EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
      } else if (target == "/api/switch?coll=student") {
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.body, "student\n");
        // The allowed request really switched the collection. Without this reset the later targets
        // would run against student and the final check would fail.
        app->setActiveColl("faculty");
      } else {
        // The other routes may answer with any other status; only passing the host check matters
        // here.
        EXPECT_NE(w.status, 403);
      }
    }
  }
  EXPECT_EQ(app->activeColl(), "faculty");
}

}  // namespace
}  // namespace monitor
