#include "http/served_hosts.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>

namespace monitor {

namespace {

namespace asio = boost::asio;

std::string lowerWithoutDot(std::string_view name) {
  std::string out(name);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

void addName(std::vector<std::string>& names, std::string_view name, bool withShortForm) {
  std::string full = lowerWithoutDot(name);
  if (full.empty()) return;
  // An address is served as a literal anyway, and its first "label" is no name.
  boost::system::error_code ec;
  asio::ip::make_address(full, ec);
  if (!ec) return;
  auto add = [&names](std::string n) {
    if (!n.empty() && std::ranges::find(names, n) == names.end()) names.push_back(std::move(n));
  };
  // "box.example.com" adds "box" and the full name. Without a dot, find gives npos, substr returns
  // the whole name, and the second add drops the duplicate.
  if (withShortForm) add(full.substr(0, full.find('.')));
  add(full);
}

}  // namespace

std::string hostOfHeader(std::string_view hostHeader) {
  std::string_view host = hostHeader;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos &&
                                          host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return lowerWithoutDot(host);
}

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& names) {
  const std::string host = hostOfHeader(hostHeader);
  if (host.empty()) return false;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    // IPv6 only in brackets, as a URL writes it; an IPv4 address never is.
    return hostHeader.starts_with('[') == address.is_v6();
  }
  // The leading dot in the suffix matters: "app.localhost" passes and "notlocalhost" does not.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  return std::ranges::find(names, host) != names.end();
}

std::vector<std::string> machineHostNames() {
  std::vector<std::string> names;
  boost::system::error_code ec;
  const std::string own = asio::ip::host_name(ec);
  if (ec || own.empty()) return names;
  addName(names, own, true);
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  auto results = resolver.resolve(own, "", asio::ip::tcp::resolver::canonical_name, ec);
  // If the resolver fails, the names already added from the host name itself are still returned.
  if (!ec) {
    for (const auto& entry : results) addName(names, entry.host_name(), true);
  }
  return names;
}

void ServedHosts::add(std::string_view host) {
  addName(names_, host, false);
}

bool ServedHosts::serves(std::string_view hostHeader) const {
  return hostAllowed(hostHeader, names_);
}

std::string refusedHostMessage(std::string_view hostHeader) {
  // The message shows the host as it was compared, without port or brackets.
  return fmt::format(
      "host \"{}\" is not served here: use localhost, an IP address or this machine's name",
      hostOfHeader(hostHeader));
}

}  // namespace monitor
