#pragma once
// The addresses of trusted reverse proxies: a comma-separated list of IP addresses and networks
// ("127.0.0.1, 10.1.0.0/16, ::1"). An IPv4 client seen on an IPv6 socket ("::ffff:10.1.2.3")
// counts as its IPv4 address. Immutable once made; thread-safe.

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace monitor {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Fails on an entry that is neither an address nor a network, naming it.
  [[nodiscard]] static Result<TrustedProxies> parse(std::string_view list);

  [[nodiscard]] bool empty() const { return v4_.empty() && v6_.empty(); }
  // True when `address` (as the server gives a client's address) is one of the list.
  [[nodiscard]] bool contains(std::string_view address) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// A client address as it is written in the log and counted by: an IPv4-mapped IPv6 address as
// its IPv4 address, anything else as given.
std::string clientAddressText(std::string_view address);

}  // namespace monitor
