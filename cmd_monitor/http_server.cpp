#include "http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <fmt/format.h>
#include <thread>
#include <utility>
#include <vector>

#include "compress.hpp"
#include "handlers.hpp"
#include "log.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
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

// A body given as a list of pieces (Response::bodyPieces), written piece by piece with no copy.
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

// Joins a body given in pieces into `w.body`, each piece freed once copied, so that the body is
// held about once even while it is joined.
void joinPieces(Response& w) {
  if (w.bodyPieces.empty()) return;
  w.body.reserve(w.bodySize());
  for (auto& piece : w.bodyPieces) {
    w.body.append(piece);
    std::string().swap(piece);
  }
  w.bodyPieces.clear();
}

// Sends a response built from `w` (whose body it takes); false when the write failed. JSON bodies of
// 8 KiB or more go gzip-encoded to a client that accepts it.
bool send(tcp::socket& socket, Response& w, bool head, bool keepAlive, unsigned version,
          std::string_view acceptEncoding = {}) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(w.status));
  for (const auto& [k, v] : w.headers) res.insert(k, v);
  const size_t bodySize = w.bodySize();
  if (!w.header("Content-Type") && bodySize != 0) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  if (w.status == 200 && bodySize >= kCompressMinBytes && w.header("Content-Type") == "application/json") {
    res.set(http::field::vary, "Accept-Encoding");
    // zstd where offered: it takes about half the time of gzip for a quarter of the bytes.
    std::optional<std::string> packed;
    const char* coding = nullptr;
    if (acceptsZstd(acceptEncoding)) {
      joinPieces(w);
      if ((packed = zstd(w.body))) coding = "zstd";
    }
    if (!coding && acceptsGzip(acceptEncoding)) {
      joinPieces(w);
      if ((packed = gzip(w.body))) coding = "gzip";
    }
    if (coding) {
      w.body = std::move(*packed);
      res.set(http::field::content_encoding, coding);
    }
  }
  res.set(http::field::date, httpDate());
  res.keep_alive(keepAlive);
  beast::error_code ec;
  // A 304 has no body, and a Content-Length on it would have to be that of the full reply.
  const bool notModified = w.status == 304;
  if (head) {
    if (!notModified) res.content_length(w.bodySize());
    http::write(socket, res, ec);
  } else if (!w.bodyPieces.empty()) {
    // The header leaves with the first piece, the other pieces as they are.
    http::response<PiecesBody> pieces{std::move(res.base())};
    pieces.body() = std::move(w.bodyPieces);
    pieces.prepare_payload();
    http::write(socket, pieces, ec);
  } else {
    // The header and the body leave in one gathered write.
    http::response<http::string_body> whole{std::move(res.base())};
    whole.body() = std::move(w.body);
    whole.prepare_payload();
    if (notModified) whole.erase(http::field::content_length);
    http::write(socket, whole, ec);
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

void session(tcp::socket socket) {
  beast::error_code ec;
  const auto fd = socket.native_handle();
  std::string remote;
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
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
      if (isParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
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
    // A failure to write the reply (the client has gone) ends the connection quietly.
    if (!send(socket, w, req.method() == http::verb::head, keepAlive, req.version(),
              std::string_view(acceptEncoding.data(), acceptEncoding.size())) ||
        !keepAlive) {
      break;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

struct ListenAddress {
  std::string host;
  std::string port;
};

Result<ListenAddress> splitAddress(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return ListenAddress{host, std::string(addr.substr(colon + 1))};
}

}  // namespace

Response dispatch(Request& r, std::string_view target) {
  Response w;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto pathStart = target.find('/', target.find("://") + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
  }
  if (!target.starts_with('/')) {
    writeError(w, 400, "400 Bad Request");
    return w;
  }
  auto q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  r.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (!path) {
    writeError(w, 400, "400 Bad Request: invalid URL escape");
    return w;
  }
  std::string clean = cleanPath(*path);
  if (clean != *path) {
    std::string location = escapePath(clean);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.status = 307;
    w.setHeader("Location", location);
    return w;
  }
  r.path = std::move(clean);
  route(r.path)(w, r);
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

Result<void> serve(const std::string& addr) {
  auto parts = splitAddress(addr);
  if (!parts) return fail(fmt::format("listen tcp {}: address {}: {}", addr, addr, parts.error().message));
  asio::io_context io;
  beast::error_code ec;
  tcp::endpoint endpoint;
  unsigned short port = 0;
  {
    unsigned value = 0;
    auto [p, e] = std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), value);
    if (e != std::errc{} || p != parts->port.data() + parts->port.size() || value > 65535) {
      return fail(fmt::format("listen tcp {}: unknown port {}", addr, parts->port));
    }
    port = static_cast<unsigned short>(value);
  }
  tcp::acceptor acceptor(io);
  auto openAndBind = [&](const tcp::endpoint& ep, bool dualStack) -> beast::error_code {
    beast::error_code e;
    if (acceptor.is_open()) acceptor.close(e);
    acceptor.open(ep.protocol(), e);
    if (e) return e;
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), e);
#ifndef _WIN32
    acceptor.set_option(asio::socket_base::reuse_address(true), e);
#endif
    acceptor.bind(ep, e);
    return e;
  };
  if (parts->host.empty()) {
    ec = openAndBind(tcp::endpoint(asio::ip::address_v6::any(), port), true);
    // Without IPv6 on this host, every IPv4 interface will do.
    if (ec && ec != asio::error::address_in_use) ec = openAndBind(tcp::endpoint(tcp::v4(), port), false);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(parts->host, parts->port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return fail(fmt::format("listen tcp {}: lookup {}: {}", addr, parts->host,
                              ec ? ec.message() : "no such host"));
    }
    ec = openAndBind(results.begin()->endpoint(), false);
  }
  if (ec) return fail(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      // Running out of descriptors is passing; anything that closed the listener is not.
      if (!acceptor.is_open()) return fail(fmt::format("accept tcp {}: {}", addr, ec.message()));
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logLine(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    try {
      std::thread(session, std::move(socket)).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: drop this connection, keep serving the others.
      logLine(fmt::format("http: cannot start a connection thread: {}", e.what()));
    }
  }
}

}  // namespace monitor
