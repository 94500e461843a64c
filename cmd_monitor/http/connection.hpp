#pragma once
// The connections of the HTTP server, served event-driven on one I/O thread (the thread that runs
// the io_context), with handlers, which block on the database, run on a bounded pool of threads.
//
// A connection goes through phases, each with its deadline (http/limits.hpp): idle (waiting for a
// request's first byte), reading the request (header, then body), handling (no deadline here: the
// handler's own request context bounds it), writing the reply (dropped when the client takes
// no byte for a while). Requests with headers over 64 KiB get 431, bodies over 1 MiB get 413
// unread, malformed requests 400, and when every handler thread is busy and the queue is full,
// 503; each of those closes the connection. A half-close by the client ends nothing: the request
// read is answered, and the connection closes after the reply. A reset, or a reply that cannot
// be written, ends the connection; while a handler runs, the request's `clientGone` probe tells
// it of a reset. Once a TLS context is loaded (http/tls.hpp), every connection begins with a TLS
// handshake (within the header deadline) and then speaks HTTP over TLS, phases and limits alike.
//
// ConnectionTable keeps the count of connections in all and per client address. Every member of
// both classes is called on the I/O thread only, but for hooks() and limits(), which never change
// and are read from handler threads too.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "base/worker_pool.hpp"
#include "http/hooks.hpp"

namespace monitor {

class Connection;

class ConnectionTable {
 public:
  // At most `maxConnections` connections at once, at most the configuration's share of one
  // client address. Requests are dispatched through the configuration's hooks (`config` is copied);
  // those for an open or probe route run on `probes`, every other one on `handlers`.
  ConnectionTable(size_t maxConnections, WorkerPool& handlers, WorkerPool& probes,
                  ServerConfig config);

  // Takes an accepted socket. Beyond a limit, it takes the place of the oldest connection that
  // is idle or still sending its request (never one whose request is being handled or answered):
  // of its own address when that address has used its share, else, beyond the limit in all, of
  // the address that holds the most connections, unless that holds fewer than the newcomer's own.
  // With no such connection to take the place of, the socket is closed at once. So a client that
  // holds many connections cannot lock others out, nor out of its own address, and no connection
  // waits in a queue.
  void admit(boost::asio::ip::tcp::socket socket);

  [[nodiscard]] size_t size() const { return total_; }
  [[nodiscard]] const ServerHooks& hooks() const { return config_.hooks; }
  [[nodiscard]] const ServerLimits& limits() const { return config_.limits; }

 private:
  friend class Connection;
  using List = std::list<Connection*>;
  void remove(const std::string& address, List::iterator it);
  bool evictOldest(List& list);
  bool evictFromHeaviest(size_t ownCount);

  size_t maxConnections_;
  size_t perClient_;
  WorkerPool& handlers_;
  WorkerPool& probes_;
  const ServerConfig config_;
  size_t total_ = 0;
  std::unordered_map<std::string, List> byAddress_;
};

}  // namespace monitor
