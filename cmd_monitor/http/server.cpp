#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/open_files.hpp"
#include "base/os.hpp"
#include "base/worker_pool.hpp"
#include "http/connection.hpp"
#include "http/limits.hpp"
#include "http/reply_budget.hpp"

namespace monitor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct ListenAddress {
  std::string host;
  std::string port;
};

// Splits "host:port" ("[host]:port" for an IPv6 address) as the standard library's network code
// does, failing with the same reasons ("address bogus: missing port in address").
Result<ListenAddress> splitAddress(std::string_view addr) {
  auto addrError = [&](std::string_view why) {
    return fail(fmt::format("address {}: {}", addr, why));
  };
  constexpr auto npos = std::string_view::npos;
  const auto colon = addr.rfind(':');
  if (colon == npos) return addrError("missing port in address");
  std::string_view host;
  size_t openFrom = 0, closeFrom = 0;
  if (addr.front() == '[') {
    const auto end = addr.find(']');
    if (end == npos) return addrError("missing ']' in address");
    if (end + 1 != colon) {
      const bool colonNext = end + 1 < addr.size() && addr[end + 1] == ':';
      return addrError(colonNext ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != npos) return addrError("too many colons in address");
  }
  if (addr.find('[', openFrom) != npos) return addrError("unexpected '[' in address");
  if (addr.find(']', closeFrom) != npos) return addrError("unexpected ']' in address");
  return ListenAddress{std::string(host), std::string(addr.substr(colon + 1))};
}

// The port of a listen address: a decimal number (a sign allowed; "" is 0) within 0..65535, or a
// name from the services database ("http").
Result<unsigned short> listenPort(const std::string& port) {
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t n = 0;
    for (char c : digits)
      n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), 1ULL << 32);
    if (n > 65535 || (negative && n != 0))
      return fail(fmt::format("address {}: invalid port", port));
    return static_cast<unsigned short>(n);
  }
  const auto service = os::tcpServicePort(port.c_str());
  if (!service) return fail(fmt::format("lookup tcp/{}: unknown port", port));
  return *service;
}

// An address as a failure names it: "127.0.0.1:8080", "[::1]:8080", or ":8080" for every interface.
std::string endpointText(const std::string& host, const tcp::endpoint& ep) {
  if (host.empty()) return fmt::format(":{}", ep.port());
  const auto address = ep.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), ep.port())
                         : fmt::format("{}:{}", address.to_string(), ep.port());
}

// A system error's text as the standard library writes it (see os::systemErrorText).
std::string systemErrorText(const beast::error_code& ec) {
  return os::systemErrorText(ec.message());
}

constexpr int kSendBufferBytes = 256 << 10;

// The accept loop, on the I/O thread: every accepted socket goes to the connection table.
struct Accepter {
  asio::io_context& io;
  tcp::acceptor& acceptor;
  ConnectionTable& table;
  asio::steady_timer pause;
  std::chrono::milliseconds backoff;
  const std::string& addr;
  std::optional<Result<void>> failure;

  void next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return retry(ec);
      backoff = std::chrono::milliseconds(0);
      os::closeOnExec(socket.native_handle());
      socket.set_option(tcp::no_delay(true), ec);
      // A reply's progress is seen when the send buffer drains; kept this small, it drains, and the
      // write deadline starts afresh, while a slow client still reads, and a stalled client pins
      // no more than this in the kernel.
      socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
      table.admit(std::move(socket));
      next();
    });
  }

  void retry(const beast::error_code& ec) {
    // Running out of descriptors is passing; anything that closed the listener is not.
    if (!acceptor.is_open()) {
      failure = fail(fmt::format("accept tcp {}: {}", addr, ec.message()));
      io.stop();
      return;
    }
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    logLine(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
    pause.expires_after(backoff);
    pause.async_wait([this](beast::error_code) { next(); });
  }
};

}  // namespace

bool isLoopbackListenAddress(std::string_view addr) {
  auto parts = splitAddress(addr);
  if (!parts || parts->host.empty()) return false;
  if (parts->host == "localhost") return true;
  beast::error_code ec;
  const auto address = asio::ip::make_address(parts->host, ec);
  return !ec && address.is_loopback();
}

std::string dashboardUrl(std::string_view addr) {
  auto parts = splitAddress(addr);
  // A listen address of a colon and a port is served on every interface: point at localhost.
  if (!parts) return fmt::format("http://localhost{}/", addr);
  if (parts->host.empty() || parts->host == "0.0.0.0" || parts->host == "::") {
    return fmt::format("http://localhost:{}/", parts->port);
  }
  return fmt::format("http://{}/", addr);
}

std::string dashboardUrl(std::string_view addr, unsigned short boundPort) {
  auto parts = splitAddress(addr);
  if (!parts) return dashboardUrl(addr);
  const bool ipv6 = parts->host.find(':') != std::string::npos;
  return dashboardUrl(ipv6 ? fmt::format("[{}]:{}", parts->host, boundPort)
                           : fmt::format("{}:{}", parts->host, boundPort));
}

Result<void> serve(ServerConfig config, const std::function<void(unsigned short)>& onListening) {
  const std::string addr = config.address;
  // As the standard server does, an empty address is the HTTP port on every interface.
  auto parts = splitAddress(addr.empty() ? std::string_view(":http") : std::string_view(addr));
  if (!parts) return fail("listen tcp: " + parts.error().message);
  config.hooks.hosts.add(parts->host);
  asio::io_context io;
  beast::error_code ec;
  const auto port = listenPort(parts->port);
  if (!port) return fail("listen tcp: " + port.error().message);
  tcp::acceptor acceptor(io);
  auto openAndBind = [&](const tcp::endpoint& ep, bool dualStack) -> beast::error_code {
    beast::error_code e;
    if (acceptor.is_open()) acceptor.close(e);
    acceptor.open(ep.protocol(), e);
    if (e) return e;
    os::closeOnExec(acceptor.native_handle());
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), e);
    os::reuseAddress(acceptor.native_handle());
    acceptor.bind(ep, e);
    return e;
  };
  tcp::endpoint endpoint(asio::ip::address_v6::any(), *port);
  if (parts->host.empty()) {
    ec = openAndBind(endpoint, true);
    // Without IPv6 on this host, every IPv4 interface will do.
    if (ec && ec != asio::error::address_in_use)
      ec = openAndBind(tcp::endpoint(tcp::v4(), *port), false);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(parts->host, std::to_string(*port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      // A name that does not exist is "no such host"; other failures keep the resolver's text.
      const bool noSuchHost =
          !ec || ec == asio::error::host_not_found || ec == asio::error::no_data;
      return fail(fmt::format("listen tcp: lookup {}: {}", parts->host,
                              noSuchHost ? "no such host" : ec.message()));
    }
    // Of a name's addresses the first IPv4 one is taken, as the standard library does.
    endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
    ec = openAndBind(endpoint, false);
  }
  if (ec) {
    return fail(fmt::format("listen tcp {}: bind: {}", endpointText(parts->host, endpoint),
                            systemErrorText(ec)));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(fmt::format("listen tcp {}: listen: {}", endpointText(parts->host, endpoint),
                            systemErrorText(ec)));
  }
  // The port the system chose for port 0 is known only now.
  if (onListening) {
    auto bound = acceptor.local_endpoint(ec);
    onListening(ec ? *port : bound.port());
  }

  // Connections beyond what the open-file limit leaves room for would fail at accept anyway; a
  // few descriptors stay for the database, the log and what the handlers open.
  const ServerLimits limits = config.limits;
  size_t maxConnections = limits.maxConnections;
  if (auto files = openFileLimit(); files && *files > 2 * kReservedFiles)
    maxConnections = std::min<size_t>(maxConnections, *files - kReservedFiles);
  // The handler threads and the connections' table live as long as the process: handler threads
  // never end, and a connection may end after this function has returned (the process then ends).
  auto* handlers = new WorkerPool(limits.handlerThreads, limits.maxQueuedRequests);
  auto* probes = new WorkerPool(limits.probeThreads, limits.maxQueuedRequests);
  if (config.replies == nullptr) config.replies = new ReplyBudget(limits.replyBudgetBytes);
  auto* table = new ConnectionTable(maxConnections, *handlers, *probes, std::move(config));
  Accepter accepter{io, acceptor, *table, asio::steady_timer(io), {}, addr, {}};
  accepter.next();
  io.run();
  return accepter.failure ? std::move(*accepter.failure)
                          : Result<void>(fail(fmt::format("accept tcp {}: stopped", addr)));
}

}  // namespace monitor
