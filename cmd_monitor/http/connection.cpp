#include "http/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/os.hpp"
#include "http/compress.hpp"
#include "http/dispatch.hpp"
#include "http/etag.hpp"
#include "http/event_stream.hpp"
#include "http/framing.hpp"
#include "http/limits.hpp"
#include "http/reply_budget.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"

#if MONITOR_HAVE_TLS
#include <boost/beast/ssl.hpp>
#endif

namespace monitor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string httpDate() {
  const std::tm g = os::utcTime(std::time(nullptr));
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

constexpr size_t kWriteStepBytes = 64 << 10;

// A reply on its way out: the message, its serializer (which refers to the message, so neither
// moves), and the reply memory it holds.
struct Outgoing {
  http::response<PiecesBody> message;
  std::optional<http::response_serializer<PiecesBody>> serializer;
  ReplyReservation reservation;
  bool close = false;
};

// The reply built from `w` (whose body it takes). JSON bodies of 8 KiB or more go compressed to
// a client that accepts it. `ready`, where given, is called with the length of the body as it goes
// out (0 for HEAD) once the reply is built.
std::unique_ptr<Outgoing> buildReply(ReplyBudget& budget, Response& w, bool head, bool keepAlive,
                                     unsigned version, std::string_view acceptEncoding = {},
                                     const std::function<void(uint64_t)>& ready = {}) {
  auto out = std::make_unique<Outgoing>();
  auto& res = out->message;
  res.version(version);
  res.result(static_cast<unsigned>(w.status));
  // Every reply, the server's own refusals included.
  setSafetyHeaders(w);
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
      // The coded body is a representation of its own, with a tag of its own.
      if (auto tag = w.header("ETag")) res.set(http::field::etag, codedEntityTag(*tag, coding));
    } else if (!joined.empty()) {
      w.body = std::move(joined);  // neither coding taken: the body goes out as it was
    }
  }
  res.set(http::field::date, httpDate());
  res.keep_alive(keepAlive);
  out->close = !keepAlive;
  if (ready) ready(head ? 0 : w.body.size());
  // A 304 has no body, and a Content-Length on it would have to be that of the full reply.
  const bool notModified = w.status == 304;
  if (head) {
    if (!notModified) res.content_length(w.body.size());
  } else {
    out->reservation = ReplyReservation(budget, w.body.size());
    res.body() = w.body.takePieces();
    res.prepare_payload();
    if (notModified) res.erase(http::field::content_length);
  }
  out->serializer.emplace(out->message);
  // Each write is one step of progress for the write deadline: a bounded one, since a write of a
  // whole large piece completes on Windows only once nearly all of it has left, however steadily
  // the client reads.
  out->serializer->limit(kWriteStepBytes);
  return out;
}

// The status line and header of a long-lived reply: the handler's headers, those every reply
// carries, and a chunked body that ends with the connection.
std::string streamHeader(Response& w) {
  setSafetyHeaders(w);
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (const auto& [k, v] : w.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += fmt::format("Date: {}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                     httpDate());
  return out;
}

// Errors of the HTTP parser itself, as against those of the connection.
bool isParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

// How long a closing connection keeps reading (and dropping) what the client still sends, so that
// unread bytes do not make the close a reset that destroys the reply before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ConnectionTable& table, std::string address,
             [[maybe_unused]] std::shared_ptr<TlsContext> tls = nullptr)
      : stream_(std::move(socket)), table_(table), address_(std::move(address)) {
    beast::error_code ec;
    if (auto ep = stream_.socket().remote_endpoint(ec); !ec)
      remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
#if MONITOR_HAVE_TLS
    if (tls != nullptr) {
      tls_ = std::make_unique<TlsStream>(stream_, *tls);
      tlsContext_ = std::move(tls);
    }
#endif
  }
  ~Connection() {
    unregister();
  }

  void registerAt(ConnectionTable::List::iterator it) {
    entry_ = it;
    registered_ = true;
  }
  // Idle, or still receiving its request: such a connection may give its place to another.
  [[nodiscard]] bool evictable() const {
    return !busy_;
  }

  void start() {
#if MONITOR_HAVE_TLS
    // HTTPS: the handshake first, within the deadline of a request's header. Its first five bytes
    // tell a TLS record from a plain HTTP request, which gets Go's 400 in plain text.
    if (tls_) {
      stream_.expires_after(table_.limits().headerTimeout);
      return asio::async_read(
          stream_, buffer_.prepare(5), asio::transfer_exactly(5),
          [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec) return self->endQuietly(ec);
            self->buffer_.commit(n);
            const std::string_view first(static_cast<const char*>(self->buffer_.data().data()), n);
            if (looksLikeHttp(first)) return self->refusePlainHttp();
            self->tls_->async_handshake(asio::ssl::stream_base::server, self->buffer_.data(),
                                        [self](beast::error_code ec, size_t used) {
                                          self->buffer_.consume(used);
                                          if (ec) return self->endQuietly(ec);
                                          self->buffer_.clear();
                                          self->awaitRequest();
                                        });
          });
    }
#endif
    awaitRequest();
  }

  // Closes at once; pending operations end with an error and release the connection.
  void evict() {
    unregister();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  // Runs `io` on the stream requests and replies travel on: the TLS stream over the TCP stream
  // for HTTPS, the TCP stream itself otherwise. Deadlines are always set on the TCP stream.
  template <class Io>
  void onStream(Io&& io) {
#if MONITOR_HAVE_TLS
    if (tls_) return io(*tls_);
#endif
    io(stream_);
  }

  void unregister() {
    if (!registered_) return;
    registered_ = false;
    table_.remove(address_, entry_);
  }

  // Waits for the first byte of the next request, unless pipelined bytes are already here.
  void awaitRequest() {
    if (buffer_.size() != 0) return readHeader();
    stream_.expires_after(table_.limits().idleTimeout);
    onStream([&](auto& s) {
      s.async_read_some(buffer_.prepare(4096),
                        [self = shared_from_this()](beast::error_code ec, size_t n) {
                          if (ec) return self->endQuietly(ec);
                          self->buffer_.commit(n);
                          self->readHeader();
                        });
    });
  }

  void readHeader() {
    // The whole header within the deadline of its first byte, which has come.
    stream_.expires_after(table_.limits().headerTimeout);
    headerScanned_ = 0;
    collectHeader();
  }

  // Reads until the buffer holds the request's whole header, then decides from it where the
  // request ends (http/framing.hpp) before the parser reads it.
  void collectHeader() {
    const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const size_t length = headerLength(have, headerScanned_);
    if (length == std::string_view::npos) {
      if (have.size() > kMaxHeaderBytes) return refuse(431, "431 Request Header Fields Too Large");
      headerScanned_ = have.size();
      onStream([&](auto& s) {
        s.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->endQuietly(ec);
                            self->buffer_.commit(n);
                            self->collectHeader();
                          });
      });
      return;
    }
    if (length > kMaxHeaderBytes) return refuse(431, "431 Request Header Fields Too Large");
    auto verdict = judgeFraming(have.substr(0, length));
    framingStatus_ = verdict.status;
    framingMessage_ = verdict.message;
    if (!verdict.drop.empty()) {
      // The parser gets the header without the lines set aside, then the bytes after it.
      const std::string kept = withoutDropped(have, verdict);
      buffer_.clear();
      auto room = buffer_.prepare(kept.size());
      asio::buffer_copy(room, asio::buffer(kept));
      buffer_.commit(kept.size());
    }
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    onStream([&](auto& s) {
      http::async_read_header(
          s, buffer_, *parser_,
          [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
    // A declared length over the limit is refused before a byte of the body is read.
    if (ec == http::error::body_limit) return refuse(413, "413 Request Entity Too Large");
    if (ec) {
      if (isParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        return refuse(400, "400 Bad Request");
      }
      return endQuietly(ec);
    }
    // A header the parser reads well may still frame its request in a way that is refused.
    if (framingStatus_ != 0) return refuse(framingStatus_, framingMessage_);
    if (parser_->is_done()) return handle();
    stream_.expires_after(table_.limits().headerTimeout);
    onStream([&](auto& s) {
      http::async_read(s, buffer_, *parser_,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec == http::error::body_limit)
                           return self->refuse(413, "413 Request Entity Too Large");
                         if (ec) {
                           if (isParseError(ec) && ec != http::error::partial_message)
                             return self->refuse(400, "400 Bad Request");
                           return self->endQuietly(ec);
                         }
                         self->handle();
                       });
    });
  }

  // Runs the request's handler on the pool; the reply comes back to this thread to be written.
  void handle() {
    stream_.expires_never();
    busy_ = true;
    auto& req = parser_->get();
    Request r;
    r.method = std::string(req.method_string());
    for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
    const auto fd = stream_.socket().native_handle();
    r.clientGone = [fd] { return os::peerReset(fd); };
    r.arrived = std::chrono::steady_clock::now();
    r.clientAddress = address_;
    r.body = std::move(req.body());
    struct Job {
      Request r;
      std::string target;
      bool head;
      bool keepAlive;
      unsigned version;
      std::string acceptEncoding;
    };
    const auto acceptEncoding = req[http::field::accept_encoding];
    Job job{std::move(r),
            std::string(req.target().data(), req.target().size()),
            req.method() == http::verb::head,
            req.keep_alive(),
            req.version(),
            std::string(acceptEncoding.data(), acceptEncoding.size())};
    parser_.reset();
    const std::string target = job.target;
    auto run = [self = shared_from_this(), job = std::move(job)]() mutable {
      self->runHandler(job.r, job.target, job.head, job.keepAlive, job.version, job.acceptEncoding);
    };
    // Health checks and scrapes have deadlines of their own (2 s, the scrape's time-out) that a
    // queue behind requests waiting for a slow database would eat up.
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    const AccessClass access = table_.hooks().routes.route(path).access;
    const bool probe = access == AccessClass::Open || access == AccessClass::Probe;
    auto& pool = probe ? table_.probes_ : table_.handlers_;
    if (!pool.tryPost(std::move(run))) {
      Response w;
      writeFailure(w, unavailable("503 Service Unavailable: too many requests at once",
                                  std::chrono::seconds(1)));
      send(buildReply(*table_.config_.replies, w, false, false, 11));
    }
  }

  // On a handler thread: the reply, built (and compressed) here, so that the I/O thread only
  // moves bytes.
  void runHandler(Request& r, const std::string& target, bool head, bool keepAlive,
                  unsigned version, const std::string& acceptEncoding) {
    std::unique_ptr<Outgoing> out;
    try {
      const auto started = std::chrono::steady_clock::now();
      Response w;
      try {
        w = dispatch(table_.hooks(), r, target);
      } catch (const std::exception& e) {
        logLine(fmt::format("http: panic serving {}: {}", remote_, e.what()));
        w = Response{};
        writeError(w, 500, "internal server error");
      }
      // Counted before the reply leaves, so that the client's next request already sees it. The
      // route label is the pattern that took the request (the path is set once a route has).
      auto count = [&](uint64_t bodyBytes) {
        observeRequest(r.path.empty() ? kUnroutedRoute : table_.hooks().routes.routeName(r.path),
                       w.status, std::chrono::steady_clock::now() - started, bodyBytes);
      };
      if (w.stream && w.status == 200 && !head) {
        count(0);
        std::string header = streamHeader(w);
        return asio::post(stream_.get_executor(),
                          [self = shared_from_this(), header = std::move(header),
                           events = std::move(w.stream)]() mutable {
                            self->startStream(std::move(header), std::move(events));
                          });
      }
      out = buildReply(*table_.config_.replies, w, head, keepAlive, version, acceptEncoding, count);
    } catch (const std::exception& e) {
      // A reply too large to allocate, say: this connection ends, the process goes on.
      logLine(
          fmt::format("http: connection from {} closed after a failure: {}", remote_, e.what()));
    }
    asio::post(stream_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
      if (!out) return self->evict();
      self->send(std::move(out));
    });
  }

  void send(std::unique_ptr<Outgoing> out) {
    busy_ = true;
    out_ = std::move(out);
    writeSome();
  }

  // One write at a time, each with the stall deadline afresh: a client that takes bytes, however
  // slowly, keeps its reply; one that takes none for the whole deadline loses it.
  void writeSome() {
    stream_.expires_after(table_.limits().writeStallTimeout);
    onStream([&](auto& s) {
      http::async_write_some(
          s, *out_->serializer,
          [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
    });
  }

  void onWritten(beast::error_code ec) {
    // A failure to write the reply (the client has gone, or stalled too long) ends the connection
    // quietly, and frees the reply at once.
    if (ec) {
      out_.reset();
      return endQuietly(ec);
    }
    if (!out_->serializer->is_done()) return writeSome();
    const bool close = out_->close;
    out_.reset();
    busy_ = false;
    if (close) return linger();
    awaitRequest();
  }

  // A long-lived reply: its header, then each event of `events` as one chunk as it is queued,
  // until the client goes or stops reading. The connection keeps its place in the table (it is
  // busy, so never evicted) and has no idle deadline, since the producer sends a heartbeat; each
  // write has the stall deadline, so a subscriber that stops reading is dropped, and its queue
  // with it. A read stays posted meanwhile: it holds the connection, and ends it when the client
  // closes.
  void startStream(std::string header, std::shared_ptr<EventStream> events) {
    busy_ = true;
    events_ = std::move(events);
    events_->setWaker([weak = weak_from_this(), ex = stream_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->writeEvent();
      });
    });
    streamHead_ = std::move(header);
    writingEvent_ = true;
    onStream([&](auto& s) {
      // Whatever the client sends now is dropped; its end, or a reset, ends the stream. The read
      // has no deadline: a timer is armed as an operation starts, and the write's deadlines,
      // set while the read is pending, are the write's alone.
      stream_.expires_never();
      readWhileStreaming(s);
      stream_.expires_after(table_.limits().writeStallTimeout);
      asio::async_write(
          s, asio::buffer(streamHead_),
          [self = shared_from_this()](beast::error_code ec, size_t) { self->onEventWritten(ec); });
    });
  }

  template <class Stream>
  void readWhileStreaming(Stream& s) {
    buffer_.clear();
    s.async_read_some(buffer_.prepare(4096),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->endStream();
                        self->onStream([&](auto& s) { self->readWhileStreaming(s); });
                      });
  }

  void writeEvent() {
    if (!events_ || writingEvent_) return;
    event_ = events_->take();
    if (!event_) {
      stream_.expires_never();
      return;
    }
    writingEvent_ = true;
    chunkHead_ = fmt::format("{:x}\r\n", event_->size());
    const std::array<asio::const_buffer, 3> chunk{asio::buffer(chunkHead_), asio::buffer(*event_),
                                                  asio::buffer("\r\n", 2)};
    stream_.expires_after(table_.limits().writeStallTimeout);
    onStream([&](auto& s) {
      asio::async_write(s, chunk, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->onEventWritten(ec);
      });
    });
  }

  void onEventWritten(beast::error_code ec) {
    writingEvent_ = false;
    event_.reset();
    if (ec) return endStream();
    writeEvent();
  }

  // The stream is over: its queue is freed now, and the socket closes, which ends the read.
  void endStream() {
    events_.reset();
    event_.reset();
    unregister();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // The error reply for a request that cannot be served; the connection closes after it.
  void refuse(int status, std::string_view message) {
    parser_.reset();
    Response w;
    writeError(w, status, message);
    send(buildReply(*table_.config_.replies, w, false, false, 11));
  }

  // Plain HTTP on the TLS port: Go's reply, as it writes it, then the connection closes.
  void refusePlainHttp() {
    busy_ = true;
    buffer_.clear();
    stream_.expires_after(table_.limits().writeStallTimeout);
    asio::async_write(stream_,
                      asio::buffer(kPlainHttpOnTlsReply.data(), kPlainHttpOnTlsReply.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->endQuietly(ec);
                        self->linger();
                      });
  }

  // Ends the sending side, then reads and drops what the client still sends until it closes or a
  // short time passes; the socket closes as the last reference goes.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    unregister();
    busy_ = true;
    stream_.expires_after(kLingerTime);
    lingerRead();
  }

  void lingerRead() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(65536),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) self->lingerRead();
                            });
  }

  // The client has gone, reset, stalled or stayed silent past a deadline: close, say nothing.
  void endQuietly(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof) {
      // An orderly end between requests: close in kind.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    unregister();
  }

  beast::tcp_stream stream_;
#if MONITOR_HAVE_TLS
  using TlsStream = beast::ssl_stream<beast::tcp_stream&>;
  // What tls_ was made with, kept past a reload (and declared first, so that it outlives tls_).
  std::shared_ptr<TlsContext> tlsContext_;
  std::unique_ptr<TlsStream> tls_;  // over stream_, for HTTPS
#endif
  ConnectionTable& table_;
  std::string address_;
  std::string remote_;
  ConnectionTable::List::iterator entry_;
  bool registered_ = false;
  bool busy_ = false;
  beast::flat_buffer buffer_;
  size_t headerScanned_ = 0;
  int framingStatus_ = 0;
  std::string_view framingMessage_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Outgoing> out_;
  std::shared_ptr<EventStream> events_;       // while serving a long-lived reply
  std::shared_ptr<const std::string> event_;  // the event being written
  std::string streamHead_;
  std::string chunkHead_;
  bool writingEvent_ = false;
};

ConnectionTable::ConnectionTable(size_t maxConnections, WorkerPool& handlers, WorkerPool& probes,
                                 ServerConfig config)
    : maxConnections_(std::max<size_t>(maxConnections, 1)),
      perClient_(std::max<size_t>(config.limits.maxConnectionsPerClient, 1)),
      handlers_(handlers),
      probes_(probes),
      config_(std::move(config)) {}

void ConnectionTable::remove(const std::string& address, List::iterator it) {
  auto found = byAddress_.find(address);
  if (found == byAddress_.end()) return;
  found->second.erase(it);
  if (found->second.empty()) byAddress_.erase(found);
  --total_;
}

bool ConnectionTable::evictOldest(List& list) {
  for (Connection* c : list) {
    if (c->evictable()) {
      c->evict();  // removes itself from the list, which the loop leaves at once
      return true;
    }
  }
  return false;
}

bool ConnectionTable::evictFromHeaviest(size_t ownCount) {
  auto heaviest = byAddress_.end();
  for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it) {
    if (heaviest == byAddress_.end() || it->second.size() > heaviest->second.size()) heaviest = it;
  }
  // An address lighter than the newcomer's own gives up nothing; the newcomer's own address does,
  // when it is the heaviest.
  if (heaviest == byAddress_.end() || heaviest->second.size() < ownCount) return false;
  // The list may be erased by the eviction: the iterator is not used after it.
  return evictOldest(heaviest->second);
}

void ConnectionTable::admit(tcp::socket socket) {
  beast::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  const std::string address = ep.address().to_string();
  auto found = byAddress_.find(address);
  const size_t own = found == byAddress_.end() ? 0 : found->second.size();
  // At its own share, an address's newest connection takes the place of its oldest idle one: a
  // client that opens connections and leaves them idle (or sends their headers slowly) pushes out
  // only its own, and a new request from the same address is still served.
  if (own >= perClient_) {
    if (!evictOldest(found->second)) return;  // closed as `socket` goes
  } else if (total_ >= maxConnections_ && !evictFromHeaviest(own)) {
    return;
  }
  auto connection = std::make_shared<Connection>(std::move(socket), *this, address,
                                                 config_.tls ? config_.tls() : nullptr);
  auto& list = byAddress_[address];
  list.push_back(connection.get());
  ++total_;
  connection->registerAt(std::prev(list.end()));
  connection->start();
}

}  // namespace monitor
