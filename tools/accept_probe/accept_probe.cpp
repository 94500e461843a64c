// A bare Asio TCP server and a loopback client that counts connections left without a reply.
//
//   accept_probe serve PORT DESIGN     DESIGN: blocking | wait | async | poll
//   accept_probe probe PORT COUNT PARALLEL TIMEOUT_MS [REPLY_BYTES] [HOLD_MS] [TARGET|-]
//                      [STALLED [STALL_TARGET]]
//
// The server accepts on its main thread and gives each connection a thread of its own, which
// reads one request (up to an empty line), waits HOLD_MS (taken from the request line
// "GET /REPLY_BYTES/HOLD_MS"; meanwhile it polls the connection every millisecond), writes
// REPLY_BYTES bytes and closes. The accept loop is one of:
//   blocking  acceptor.accept() in a loop (a blocking accept call on the listening socket);
//   wait      acceptor.wait(wait_read) for readiness, then accept() on the now-ready socket;
//   async     async_accept on one I/O thread (I/O completion ports on Windows);
//   poll      a non-blocking listener: accept() until it would block, then a wait of at most 200 ms
//             for readiness (WSAPoll/poll), and accept() again whatever the wait ended with.
// A DESIGN ending in "+running" (before any "+chatter") starts each connection's thread running,
// with _beginthreadex on Windows, instead of with std::thread (which MinGW-w64 creates suspended
// and then resumes); elsewhere both are std::thread. A DESIGN ending in "+chatter" adds threads of
// loopback traffic beside the server (select() waits, as a database driver makes them). The probe
// makes COUNT connections, PARALLEL at a time, each sending one request and waiting up to
// TIMEOUT_MS for the whole reply and the close; it prints how many got no (whole) reply in time and
// exits 1 when any did. With TARGET (e.g. /api/stats) the probe asks another server for that target
// instead, and any whole reply of status 200 counts. With STALLED, that many connections first ask
// for STALL_TARGET (default a 64 MiB reply of the probe's server) with a 4 KiB receive window and
// read nothing of it while the probe runs: the server's threads writing to them block. Built for
// Linux and, cross-built, for Windows (the server under Wine): tools/accept_probe/run-wine.sh
// builds both and runs the client against each design of the Windows server under Wine.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#endif

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono;

namespace {

bool peerGone(tcp::socket::native_handle_type fd) {
#ifdef _WIN32
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
#else
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
#endif
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) == 0;
}

void connection(tcp::socket socket) {
  boost::system::error_code ec;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) return;
    request.append(buf, n);
  }
  unsigned long bytes = 16, holdMs = 0;
  std::sscanf(request.c_str(), "GET /%lu/%lu", &bytes, &holdMs);
  // The hold is spent asking every millisecond, with a zero-timeout poll and a peek, whether the
  // client has gone, as a server checking on its client during long work does.
  for (auto until = steady_clock::now() + milliseconds(holdMs); steady_clock::now() < until;) {
    if (peerGone(socket.native_handle())) return;
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::string reply =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(bytes) +
      "\r\n\r\n" + std::string(bytes, 'x');
  asio::write(socket, asio::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

bool runningThreads = false;  // DESIGN+running

#ifdef _WIN32
unsigned __stdcall runConnection(void* arg) {
  std::unique_ptr<tcp::socket> socket(static_cast<tcp::socket*>(arg));
  connection(std::move(*socket));
  return 0;
}
#endif

void start(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
#ifdef _WIN32
  if (runningThreads) {
    auto heap = std::make_unique<tcp::socket>(std::move(socket));
    const auto thread = _beginthreadex(nullptr, 0, runConnection, heap.get(), 0, nullptr);
    if (thread != 0) {
      heap.release();
      CloseHandle(reinterpret_cast<HANDLE>(thread));
    }
    return;
  }
#endif
  std::thread(connection, std::move(socket)).detach();
}

// Traffic beside the accept loop, as a database driver's threads make it: a thread that sends a
// few bytes over a loopback connection, waits in select() for the echo and reads it, for ever.
void chatter(unsigned short echoPort) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), echoPort), ec);
  if (ec) return;
  s.non_blocking(true, ec);
  const auto fd = s.native_handle();
  char buf[512] = {};
  for (;;) {
    asio::write(s, asio::buffer(buf, 100), ec);
    size_t got = 0;
    while (got < 100) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(fd, &r);
      timeval tv{0, 100000};
      ::select(static_cast<int>(fd) + 1, &r, nullptr, nullptr, &tv);
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec && ec != asio::error::would_block) return;
      got += n;
    }
  }
}

void echo(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket s(acceptor.get_executor());
    acceptor.accept(s);
    std::thread([s = std::move(s)]() mutable {
      char buf[512];
      boost::system::error_code ec;
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        asio::write(s, asio::buffer(buf, n), ec);
      }
    }).detach();
  }
}

int serve(unsigned short port, std::string design) {
  asio::io_context io;
  // DESIGN+chatter: four threads of loopback traffic run beside the server.
  if (design.ends_with("+chatter")) {
    design.resize(design.size() - 8);
    static asio::io_context echoIo;
    static tcp::acceptor echoAcceptor(echoIo,
                                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread(echo, std::ref(echoAcceptor)).detach();
    for (int i = 0; i < 4; ++i) std::thread(chatter, echoAcceptor.local_endpoint().port()).detach();
  }
  if (design.ends_with("+running")) {
    design.resize(design.size() - 8);
    runningThreads = true;
  }
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("listening on 127.0.0.1:%u (%s)\n", acceptor.local_endpoint().port(), design.c_str());
  std::fflush(stdout);
  boost::system::error_code ec;
  if (design == "blocking" || design == "wait") {
    for (;;) {
      if (design == "wait") {
        acceptor.wait(tcp::acceptor::wait_read, ec);
        if (ec) continue;
      }
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (!ec) start(std::move(socket));
    }
  }
  if (design == "poll") {
    acceptor.non_blocking(true, ec);
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec == asio::error::would_block) {
#ifdef _WIN32
        WSAPOLLFD p{acceptor.native_handle(), POLLRDNORM, 0};
        WSAPoll(&p, 1, 200);
#else
        pollfd p{acceptor.native_handle(), POLLIN, 0};
        ::poll(&p, 1, 200);
#endif
        continue;
      }
      if (ec) continue;
      socket.non_blocking(false,
                          ec);  // a socket accepted on Windows is non-blocking like its listener
      start(std::move(socket));
    }
  }
  if (design != "async") {
    std::fprintf(stderr, "unknown design %s\n", design.c_str());
    return 2;
  }
  std::function<void()> next = [&] {
    acceptor.async_accept([&](boost::system::error_code e, tcp::socket socket) {
      if (!e) start(std::move(socket));
      next();
    });
  };
  next();
  io.run();
  return 0;
}

// One exchange: true when the whole reply and the close came within the time-out.
bool exchange(unsigned short port, unsigned long bytes, unsigned long holdMs, milliseconds timeout,
              const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  std::string got;
  char buf[65536];
  bool done = false;
  const std::string request =
      "GET " +
      (target.empty() ? "/" + std::to_string(bytes) + "/" + std::to_string(holdMs) : target) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::function<void(boost::system::error_code, size_t)> onRead = [&](boost::system::error_code e,
                                                                      size_t n) {
    got.append(buf, n);
    if (e) {
      done = e == asio::error::eof && got.size() >= bytes && got.starts_with("HTTP/1.1 200");
      return;
    }
    socket.async_read_some(asio::buffer(buf), onRead);
  };
  socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code e) {
        if (e) return;
        asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code e2, size_t) {
          if (!e2) socket.async_read_some(asio::buffer(buf), onRead);
        });
      });
  io.run_for(timeout);
  return done;
}

int probe(unsigned short port, int count, int parallel, milliseconds timeout, unsigned long bytes,
          unsigned long holdMs, const std::string& target, int stalled,
          const std::string& stallTarget) {
  // Stalled readers: each asks for a large reply with a 4 KiB receive window and reads none of it,
  // so that a connection thread of the server stays blocked in its write while the others run.
  asio::io_context stallIo;
  std::vector<tcp::socket> stalls;
  for (int i = 0; i < stalled; ++i) {
    tcp::socket& s = stalls.emplace_back(stallIo);
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    s.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    const std::string request =
        "GET " + stallTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!ec) asio::write(s, asio::buffer(request), ec);
    if (ec) std::printf("stalled reader %d: %s\n", i, ec.message().c_str());
  }
  if (stalled > 0) std::this_thread::sleep_for(seconds(2));
  std::atomic<int> next{0}, missed{0};
  const auto started = steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        if (!exchange(port, target.empty() ? bytes : 0, holdMs, timeout, target)) {
          ++missed;
          std::printf("connection %d: no whole reply within %lld ms\n", i,
                      static_cast<long long>(timeout.count()));
          std::fflush(stdout);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto took = duration_cast<milliseconds>(steady_clock::now() - started).count();
  std::printf(
      "%d connections, %d parallel, %lu-byte replies, %d stalled readers: %d without a reply "
      "within %lld ms "
      "(%lld ms in all)\n",
      count, parallel, bytes, stalled, missed.load(), static_cast<long long>(timeout.count()),
      static_cast<long long>(took));
  return missed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "serve")
    return serve(static_cast<unsigned short>(std::stoul(a[1])), a[2]);
  if (a.size() >= 5 && a[0] == "probe") {
    return probe(
        static_cast<unsigned short>(std::stoul(a[1])), std::stoi(a[2]), std::stoi(a[3]),
        milliseconds(std::stol(a[4])), a.size() > 5 ? std::stoul(a[5]) : 16,
        a.size() > 6 ? std::stoul(a[6]) : 0, a.size() > 7 && a[7] != "-" ? a[7] : std::string(),
        a.size() > 8 ? std::stoi(a[8]) : 0, a.size() > 9 ? a[9] : std::string("/67108864/0"));
  }
  std::fprintf(stderr,
               "usage: accept_probe serve PORT blocking|wait|async|poll\n"
               "       accept_probe probe PORT COUNT PARALLEL TIMEOUT_MS [REPLY_BYTES] [HOLD_MS] "
               "[TARGET]\n");
  return 2;
}
