/*
 * Relays bytes between clients and a local server with blocking sockets and threads. One thread
 * accepts, and each connection gets two pumps, one per direction. The client's pump also cuts its
 * stream into messages and stores command bodies, while the server's pump can be made to wait
 * before it writes. One mutex guards the flags, bodies, sockets and pump list that these threads
 * share with the public methods. The destructor wakes the blocked threads and joins them before
 * the state goes away.
 */
#include "stalling_proxy.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct StallingProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int targetPort = 0;
  std::thread acceptThread;

  mutable std::mutex mutex;
  std::condition_variable released;
  bool holding = false;
  bool stopping = false;
  std::vector<std::string> bodies;  // OP_MSG kind-0 sections, as sent
  // Kept so that the destructor can shut down sockets on which pumps are blocked.
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> pumps;

  // Splits the client's stream into wire messages and keeps the command body of each OP_MSG.
  void keepCommands(std::string& pending) {
    for (;;) {
      // The header is 16 bytes, with the message length at offset 0 and the opcode at 12. The
      // length counts the header too.
      if (pending.size() < 16) return;
      int32_t length = 0, opCode = 0;
      std::memcpy(&length, pending.data(), 4);
      std::memcpy(&opCode, pending.data() + 12, 4);
      if (length < 16) {
        pending.clear();  // not a wire message: stop looking
        return;
      }
      // The rest of the message has yet to arrive; pending keeps this part for the next read.
      if (pending.size() < static_cast<size_t>(length)) return;
      if (opCode == 2013) {
        size_t at = 20;  // header, flag bits
        // Each section is a kind byte and then data that starts with its own size, so other kinds
        // can be stepped over. A trailing 4-byte checksum ends the loop: after its first byte is
        // taken as a kind, only 3 bytes remain for a size.
        while (at + 1 < static_cast<size_t>(length)) {
          const char kind = pending[at++];
          int32_t size = 0;
          if (at + 4 > static_cast<size_t>(length)) break;
          std::memcpy(&size, pending.data() + at, 4);
          if (size <= 0 || at + static_cast<size_t>(size) > static_cast<size_t>(length)) break;
          if (kind == 0) {
            std::lock_guard lock(mutex);
            bodies.emplace_back(pending.substr(at, static_cast<size_t>(size)));
          }
          at += static_cast<size_t>(size);
        }
      }
      pending.erase(0, static_cast<size_t>(length));
    }
  }

  void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, bool fromServer) {
    char buf[65536];
    std::string pending;
    boost::system::error_code ec;
    for (;;) {
      size_t n = from->read_some(asio::buffer(buf), ec);
      if (ec) break;
      if (fromServer) {
        // Held bytes wait in buf, and this pump reads no more meanwhile, so later replies queue in
        // the sockets. Stopping also ends the wait, and then the held bytes are dropped.
        std::unique_lock lock(mutex);
        released.wait(lock, [this] { return !holding || stopping; });
        if (stopping) break;
      } else {
        pending.append(buf, n);
        keepCommands(pending);
      }
      asio::write(*to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    // One side has gone: end the other too.
    to->shutdown(tcp::socket::shutdown_both, ec);
    // Shutting down both sockets also ends the opposite pump's blocked read. Errors are ignored,
    // as a peer may already be gone.
    from->shutdown(tcp::socket::shutdown_both, ec);
  }

  void acceptLoop() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*client, ec);
      if (ec) return;
      auto server = std::make_shared<tcp::socket>(io);
      server->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(targetPort)),
                      ec);
      // With no server to reach, the client's socket closes as it goes out of scope, and accepting
      // goes on.
      if (ec) continue;
      std::lock_guard lock(mutex);
      // Checked under the mutex, so no pump starts on sockets that the destructor's shutdown pass
      // has missed.
      if (stopping) return;
      sockets.push_back(client);
      sockets.push_back(server);
      pumps.emplace_back(&Impl::pump, this, client, server, false);
      pumps.emplace_back(&Impl::pump, this, server, client, true);
    }
  }
};

StallingProxy::StallingProxy(int targetPort) : impl_(std::make_unique<Impl>()) {
  impl_->targetPort = targetPort;
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  // The port is known only after binding to port 0. It is read before the accept thread starts
  // using the acceptor.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread(&Impl::acceptLoop, impl_.get());
}

StallingProxy::~StallingProxy() {
  boost::system::error_code ec;
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Ends a blocked accept and every blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  impl_->released.notify_all();
  // Once the accept thread has ended, nothing can add to pumps, so the list taken below is
  // complete.
  impl_->acceptThread.join();
  {
    std::lock_guard lock(impl_->mutex);
    pumps.swap(impl_->pumps);
  }
  // Joined without the mutex, because a pump may need it to finish.
  for (auto& t : pumps) t.join();
}

void StallingProxy::holdReplies() {
  std::lock_guard lock(impl_->mutex);
  impl_->holding = true;
}

void StallingProxy::releaseReplies() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holding = false;
  }
  // Wakes all server pumps, since each connection may have one waiting.
  impl_->released.notify_all();
}

std::vector<std::unique_ptr<bson_t, void (*)(bson_t*)>> StallingProxy::commands(
    const std::string& name) const {
  std::vector<std::unique_ptr<bson_t, void (*)(bson_t*)>> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& body : impl_->bodies) {
    // The view borrows the stored bytes, so the result gets a bson_copy that outlives both the
    // lock and the proxy.
    bson_t view;
    if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(body.data()), body.size()))
      continue;
    bson_iter_t it;
    // A command's name is its first key: {find: "jobs", filter: {}} matches "find" but not
    // "filter".
    if (!bson_iter_init(&it, &view) || !bson_iter_next(&it) || name != bson_iter_key(&it)) continue;
    out.emplace_back(bson_copy(&view), bson_destroy);
  }
  return out;
}

}  // namespace testing_support
