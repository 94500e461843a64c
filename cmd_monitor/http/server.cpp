#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "api/handlers.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/thread.hpp"
#include "http/compress.hpp"
#include "http/served_hosts.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#endif

namespace monitor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// True once the peer has closed its side (or the socket failed). Pipelined bytes do not count.
bool peerGone(tcp::socket::native_handle_type fd) {
#ifdef _WIN32
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  int n = WSAPoll(&p, 1, 0);
#else
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
#endif
  if (n <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char c;
#ifdef _WIN32
  int r = ::recv(fd, &c, 1, MSG_PEEK);
  return r == 0 || (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
#else
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

// Asio's sockets are inherited by every program this process starts (the browser opener and
// what it starts in turn), which would keep the port or a connection open after this process ends.
void closeOnExec([[maybe_unused]] tcp::socket::native_handle_type fd) {
#ifndef _WIN32
  if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#endif
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm g{};
#ifdef _WIN32
  gmtime_s(&g, &t);
#else
  gmtime_r(&t, &g);
#endif
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// A body given as a list of pieces (Response::body), written piece by piece with no copy.
struct PiecesBody {
  using value_type = std::vector<std::string>;

  static std::uint64_t size(const value_type& pieces) {
    std::uint64_t n = 0;
    for (const auto& piece : pieces) n += piece.size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& pieces) : pieces_(pieces) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
      if (next_ == pieces_.size()) return boost::none;
      const std::string& piece = pieces_[next_++];
      return std::make_pair(asio::const_buffer(piece.data(), piece.size()), next_ < pieces_.size());
    }

   private:
    const value_type& pieces_;
    size_t next_ = 0;
  };
};

// Sends a response built from `w` (whose body it takes); false when the write failed. JSON bodies
// of 8 KiB or more go gzip-encoded to a client that accepts it. `ready`, where given, is called
// with the length of the body as it goes out (0 for HEAD) just before the reply is written.
bool send(tcp::socket& socket, Response& w, bool head, bool keepAlive, unsigned version,
          std::string_view acceptEncoding = {}, const std::function<void(uint64_t)>& ready = {}) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(w.status));
  for (const auto& [k, v] : w.headers) res.insert(k, v);
  const size_t bodySize = w.body.size();
  if (!w.header("Content-Type") && bodySize != 0) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  if (w.status == 200 && bodySize >= kCompressMinBytes &&
      w.header("Content-Type") == "application/json") {
    res.set(http::field::vary, "Accept-Encoding");
    // zstd where offered: it takes about half the time of gzip for a quarter of the bytes.
    std::optional<std::string> packed;
    const char* coding = nullptr;
    std::string joined;  // the body as one text, once a coding needs it so
    if (acceptsZstd(acceptEncoding)) {
      packed = zstd(joined = w.body.take());
      if (packed) coding = "zstd";
    }
    if (!coding && acceptsGzip(acceptEncoding)) {
      if (joined.empty()) joined = w.body.take();
      packed = gzip(joined);
      if (packed) coding = "gzip";
    }
    if (coding) {
      w.body = std::move(*packed);
      res.set(http::field::content_encoding, coding);
    } else if (!joined.empty()) {
      w.body = std::move(joined);  // neither coding taken: the body goes out as it was
    }
  }
  res.set(http::field::date, httpDate());
  res.keep_alive(keepAlive);
  if (ready) ready(head ? 0 : w.body.size());
  beast::error_code ec;
  // A 304 has no body, and a Content-Length on it would have to be that of the full reply.
  const bool notModified = w.status == 304;
  if (head) {
    if (!notModified) res.content_length(w.body.size());
    http::write(socket, res, ec);
  } else {
    // The header leaves with the first piece in one gathered write, the other pieces as they are.
    http::response<PiecesBody> reply{std::move(res.base())};
    reply.body() = w.body.takePieces();
    reply.prepare_payload();
    if (notModified) reply.erase(http::field::content_length);
    http::write(socket, reply, ec);
  }
  return !ec;
}

void refuse(tcp::socket& socket, int status, std::string_view message) {
  Response w;
  writeError(w, status, message);
  send(socket, w, false, false, 11);
}

// Errors of the HTTP parser itself, as against those of the connection.
bool isParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

void session(tcp::socket& socket, const std::string& remote) {
  beast::error_code ec;
  const auto fd = socket.native_handle();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::header_limit) {
      refuse(socket, 431, "431 Request Header Fields Too Large");
      break;
    }
    // A declared length over the limit is refused before a byte of the body is read.
    if (ec == http::error::body_limit) {
      refuse(socket, 413, "413 Request Entity Too Large");
      break;
    }
    if (ec) {
      if (isParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        refuse(socket, 400, "400 Bad Request");
      }
      break;
    }
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      refuse(socket, 413, "413 Request Entity Too Large");
      break;
    }
    if (ec) {
      if (isParseError(ec) && ec != http::error::partial_message) {
        refuse(socket, 400, "400 Bad Request");
      }
      break;
    }
    const auto& req = parser.get();
    Request r;
    r.method = std::string(req.method_string());
    for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
    r.clientGone = [fd] { return peerGone(fd); };
    const auto started = std::chrono::steady_clock::now();
    Response w;
    try {
      const auto target = req.target();
      w = dispatch(r, std::string_view(target.data(), target.size()));
    } catch (const std::exception& e) {
      logLine(fmt::format("http: panic serving {}: {}", remote, e.what()));
      w = Response{};
      writeError(w, 500, "internal server error");
    }
    const bool keepAlive = req.keep_alive();
    const auto acceptEncoding = req[http::field::accept_encoding];
    // Counted before the reply leaves, so that the client's next request already sees it. The
    // route label is the pattern that took the request (the path is set once a route has).
    auto count = [&](uint64_t bodyBytes) {
      observeRequest(r.path.empty() ? kUnroutedRoute : routeName(r.path), w.status,
                     std::chrono::steady_clock::now() - started, bodyBytes);
    };
    // A failure to write the reply (the client has gone) ends the connection quietly.
    if (!send(socket, w, req.method() == http::verb::head, keepAlive, req.version(),
              std::string_view(acceptEncoding.data(), acceptEncoding.size()), count) ||
        !keepAlive) {
      break;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// A connection's thread. Whatever escapes the session (a reply too large to allocate or to put
// into a header while it is sent, say) ends this connection alone: the socket closes as the
// thread returns, and the process goes on serving the others.
void connection(tcp::socket socket) {
  std::string remote;
  try {
    beast::error_code ec;
    if (auto ep = socket.remote_endpoint(ec); !ec)
      remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    session(socket, remote);
  } catch (const std::exception& e) {
    logLine(fmt::format("http: connection from {} closed after a failure: {}", remote, e.what()));
  } catch (...) {
    logLine(fmt::format("http: connection from {} closed after a failure", remote));
  }
}

struct ListenAddress {
  std::string host;
  std::string port;
};

// Bytes beyond ASCII as %xx, the way a redirect's Location is written.
std::string escapeNonAscii(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:x}", u);
    }
  }
  return out;
}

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
  const servent* service = ::getservbyname(port.c_str(), "tcp");
  if (service == nullptr) return fail(fmt::format("lookup tcp/{}: unknown port", port));
  return ntohs(static_cast<unsigned short>(service->s_port));
}

// An address as a failure names it: "127.0.0.1:8080", "[::1]:8080", or ":8080" for every interface.
std::string endpointText(const std::string& host, const tcp::endpoint& ep) {
  if (host.empty()) return fmt::format(":{}", ep.port());
  const auto address = ep.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), ep.port())
                         : fmt::format("{}:{}", address.to_string(), ep.port());
}

// A system error's text as the standard library writes it: lower case on POSIX systems
// ("address already in use"), the system's own text on Windows.
std::string systemErrorText(const beast::error_code& ec) {
  std::string text = ec.message();
#ifndef _WIN32
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z')
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
#endif
  return text;
}

}  // namespace

namespace {

Response dispatchRequest(Request& r, std::string_view target) {
  Response w;
  // CONNECT names a host and port ("example.com:443"); its path, if any, is routed uncleaned.
  const bool connect = r.method == "CONNECT";
  std::string authorityForm;
  if (connect && !target.starts_with('/')) {
    authorityForm = "http://" + std::string(target);
    target = authorityForm;
  }
  auto parsed = splitTarget(target);
  if (!parsed) {
    writeError(w, 400, "400 Bad Request");
    return w;
  }
  // The host a request addresses: Host, or the authority of an absolute target, which takes its
  // place. Every route answers only for a host of this server (see served_hosts.hpp).
  std::optional<std::string_view> host = r.header("Host");
  if (!target.starts_with('/')) {
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos &&
        target.substr(0, scheme).find('/') == std::string_view::npos) {
      std::string_view authority = target.substr(scheme + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
      if (!authority.empty()) host = authority;  // "http:///path" keeps Host
    }
  }
  if (host && !hostServed(*host)) {
    writeError(w, 403, refusedHostMessage(*host));
    return w;
  }
  r.rawQuery = std::move(parsed->rawQuery);
  // Cleaning works on the escaped path: "%2F" and "%2E" in it are no separators and no dots.
  const std::string path = serverPath(parsed->path);
  if (connect && path.empty()) {
    writeError(w, 404, "404 page not found");
    return w;
  }
  std::string clean = connect ? path : cleanPath(path);
  if (clean != path) {
    std::string location = escapePath(clean);
    if (!r.rawQuery.empty()) location += "?" + escapeNonAscii(r.rawQuery);
    w.status = 307;
    w.setHeader("Location", location);
    return w;
  }
  r.path = *unescape(path, false);
  // Routes match segment by segment, each decoded on its own: an escaped "/" stays inside its
  // segment, and no route has a segment holding one.
  const bool escapedSlash =
      path.find("%2F") != std::string::npos || path.find("%2f") != std::string::npos;
  (escapedSlash ? handleIndex : route(r.path))(w, r);
  return w;
}

}  // namespace

Response dispatch(Request& r, std::string_view target) {
  Response w = dispatchRequest(r, target);
  setSafetyHeaders(w);
  return w;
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

Result<void> serve(const std::string& addr,
                   const std::function<void(unsigned short)>& onListening) {
  // As the standard server does, an empty address is the HTTP port on every interface.
  auto parts = splitAddress(addr.empty() ? std::string_view(":http") : std::string_view(addr));
  if (!parts) return fail("listen tcp: " + parts.error().message);
  allowListenHost(parts->host);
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
    closeOnExec(acceptor.native_handle());
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), e);
#ifndef _WIN32
    acceptor.set_option(asio::socket_base::reuse_address(true), e);
#endif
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

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      // Running out of descriptors is passing; anything that closed the listener is not.
      if (!acceptor.is_open()) return fail(fmt::format("accept tcp {}: {}", addr, ec.message()));
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logLine(
          fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    closeOnExec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    try {
      startDetached([socket = std::move(socket)]() mutable { connection(std::move(socket)); });
    } catch (const std::system_error& e) {
      // No thread to be had: drop this connection, keep serving the others.
      logLine(fmt::format("http: cannot start a connection thread: {}", e.what()));
    }
  }
}

}  // namespace monitor
