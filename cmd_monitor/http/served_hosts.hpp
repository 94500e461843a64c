#pragma once
// Which host names a request may address. A page of another site whose name has been re-pointed
// at this machine (DNS rebinding) reaches the server with its own name as Host, and with an Origin
// that matches it; the server therefore answers only requests whose Host names this machine:
//   - an IP literal (IPv4 dotted, or IPv6 in brackets);
//   - "localhost", or a name under ".localhost";
//   - one of this machine's own names: its host name and its fully qualified form, each also in
//     its short form (the first label);
//   - the host named in the listen address.
// Names compare without regard to case or a trailing dot; the port is not looked at. Browsers
// always send Host, so a request without one (not made by a page) is not refused for it.
// Thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitor {

// The host of a Host header value ("name", "name:port", "[v6]:port", "1.2.3.4:port"): lower
// case, without brackets, port or trailing dot.
std::string hostOfHeader(std::string_view hostHeader);

// True when `hostHeader` names an IP literal, localhost, or one of `names` (lower case, without
// a trailing dot).
bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& names);

// This machine's host name and its canonical (fully qualified) name from the resolver, each with
// its short form; lower case, without duplicates. Empty where the system names none.
std::vector<std::string> machineHostNames();

// The names one server answers for: this machine's (machineHostNames, by default), and the host
// of its listen address, with IP literals and localhost always. Immutable once serving;
// thread-safe.
class ServedHosts {
 public:
  ServedHosts() = default;
  explicit ServedHosts(std::vector<std::string> names) : names_(std::move(names)) {}
  // Adds a name or literal (the listen address's host; empty adds nothing).
  void add(std::string_view host);
  // `hostAllowed` with these names.
  [[nodiscard]] bool serves(std::string_view hostHeader) const;

 private:
  std::vector<std::string> names_;
};

// The error message of the 403 reply to a request for `hostHeader`.
std::string refusedHostMessage(std::string_view hostHeader);

}  // namespace monitor
