#pragma once
// A TCP proxy on a free port of 127.0.0.1 in front of a server on 127.0.0.1 (the test database),
// for tests of what a client does when the server stops answering. Every byte is passed on as it
// comes, except that while replies are held, what the server sends stays with the proxy until
// they are released. The proxy also keeps the commands clients send: each OP_MSG body (the
// section of kind 0) as BSON.

#include <bson/bson.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class StallingProxy {
 public:
  explicit StallingProxy(int targetPort);
  ~StallingProxy();  // closes every connection and stops
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  int port() const { return port_; }
  // From now on, the server's replies wait in the proxy (on connections old and new).
  void holdReplies();
  // Sends on what was held, and everything after it.
  void releaseReplies();

  // Copies of the command bodies sent so far whose first key is `name` ("update", "find", ...),
  // in the order sent. The caller owns them.
  std::vector<std::unique_ptr<bson_t, void (*)(bson_t*)>> commands(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testing_support
