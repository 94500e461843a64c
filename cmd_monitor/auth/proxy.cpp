/*
 * Turns a comma-separated list into networks and tests client addresses against them. List entries
 * and clients both go through parseAddress, so an IPv4-mapped address takes its IPv4 form on
 * either side. The two families are kept in separate lists, and a client is compared only with
 * networks of its own family.
 */
#include "auth/proxy.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <optional>

#include "base/quote.hpp"

namespace monitor {

namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Doubled or trailing commas are harmless, and an empty list gives a value that contains no
    // address.
    if (entry.empty()) continue;
    auto bad = [&] {
      return fail(fmt::format("proxy address {} is neither an IP address nor a network (a.b.c.d/n)",
                              quoteText(entry)));
    };
    const auto slash = entry.find('/');
    const auto address = parseAddress(entry.substr(0, slash));
    if (!address) return bad();
    // Without a slash the entry is a single host. A mapped entry is already IPv4 here, so its
    // prefix counts from 0 to 32.
    unsigned bits = address->is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      // Three digits at most keep stoul from throwing on a huge number; "999" gets through here
      // and fails the range test below.
      if (digits.empty() || digits.size() > 3 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos)
        return bad();
      bits = static_cast<unsigned>(std::stoul(std::string(digits)));
      if (bits > (address->is_v4() ? 32u : 128u)) return bad();
    }
    if (address->is_v4()) {
      out.v4_.push_back(ip::network_v4(address->to_v4(), static_cast<unsigned short>(bits)));
    } else {
      out.v6_.push_back(ip::network_v6(address->to_v6(), static_cast<unsigned short>(bits)));
    }
  }
  return out;
}

bool TrustedProxies::contains(std::string_view text) const {
  const auto address = parseAddress(text);
  if (!address) return false;
  if (address->is_v4()) {
    const auto host = ip::network_v4(address->to_v4(), 32);
    for (const auto& net : v4_) {
      if (host == net.canonical() || host.is_subnet_of(net.canonical())) return true;
    }
    return false;
  }
  const auto host = ip::network_v6(address->to_v6(), 128);
  for (const auto& net : v6_) {
    if (host == net.canonical() || host.is_subnet_of(net.canonical())) return true;
  }
  return false;
}

std::string clientAddressText(std::string_view address) {
  const auto parsed = parseAddress(address);
  return parsed ? parsed->to_string() : std::string(address);
}

}  // namespace monitor
