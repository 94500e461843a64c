#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace monitor {
namespace {

// A server of no routes: every case here fails before a request could come.
ServerConfig at(const std::string& addr) {
  ServerConfig config;
  config.address = addr;
  return config;
}

// Every case fails before serving begins, so serve() returns at once.
TEST(Listen, AddressFailuresInTheStandardForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bogus", "listen tcp: address bogus: missing port in address"},
      {"99999", "listen tcp: address 99999: missing port in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":65536", "listen tcp: address 65536: invalid port"},
      {":4294967296", "listen tcp: address 4294967296: invalid port"},
      {":abc", "listen tcp: lookup tcp/abc: unknown port"},
      {"127.0.0.1:+80x", "listen tcp: lookup tcp/+80x: unknown port"},
      {"a..b:abc", "listen tcp: lookup tcp/abc: unknown port"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"::1", "listen tcp: address ::1: too many colons in address"},
      {"127.0.0.1:1:2", "listen tcp: address 127.0.0.1:1:2: too many colons in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
      {"]:80", "listen tcp: address ]:80: unexpected ']' in address"},
      {"x]:80", "listen tcp: address x]:80: unexpected ']' in address"},
      {"[x:80", "listen tcp: address [x:80: missing ']' in address"},
      {"[::1]:80]", "listen tcp: address [::1]:80]: unexpected ']' in address"},
      // Names the resolver refuses without asking a name server.
      {"a..b:80", "listen tcp: lookup a..b: no such host"},
      {"bad host:80", "listen tcp: lookup bad host: no such host"},
      {"[a..b]:80", "listen tcp: lookup a..b: no such host"},
      // An address of the documentation range, which no interface holds.
      {"192.0.2.1:8080", "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    auto r = serve(at(addr));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, want);
  }
}

// A loopback listener on a free port, closed on scope exit.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Listen, PortInUse) {
  Listener taken;
  ASSERT_NE(taken.port(), 0);
  const std::string port = std::to_string(taken.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = serve(at(host + ":" + port));
    ASSERT_FALSE(r.has_value());
    // A name is shown as the address it resolved to, the IPv4 one first.
    EXPECT_EQ(r.error().message, "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  }
}

// Takes the right to bind ports below 1024 away from this thread for its lifetime (root has it;
// another user never had it), and gives it back.
class NoPrivilegedPorts {
 public:
  NoPrivilegedPorts() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective &= ~CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    changed_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~NoPrivilegedPorts() {
    if (changed_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool changed_ = false;
};

// Whether binding 127.0.0.1:1 is refused with "permission denied" here and now.
bool portOneRefused() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EACCES;
  ::close(fd);
  return refused;
}

TEST(Listen, PermissionDenied) {
  NoPrivilegedPorts drop;
  // Without this check a successful bind would serve for ever.
  if (!portOneRefused())
    GTEST_SKIP() << "this thread may bind port 1 (it could not drop the right)";
  for (const auto& [addr, want] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:1", "listen tcp 127.0.0.1:1: bind: permission denied"},
           {":1", "listen tcp :1: bind: permission denied"},
       }) {
    SCOPED_TRACE(addr);
    auto r = serve(at(addr));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, want);
  }
}

}  // namespace
}  // namespace monitor
