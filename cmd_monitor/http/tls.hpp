#pragma once
// HTTPS: the server's TLS context, made at start-up from a certificate chain and a private key
// (PEM files), and made again from the same files on a reload. Once made, every connection is
// served over TLS on the listening port; without it, every connection is plain HTTP, as ever.
// The settings are those of Mozilla's "intermediate" configuration: TLS 1.3, and TLS 1.2 with
// ECDHE key exchange and AEAD ciphers only; the client's order of preference. Builds without
// OpenSSL (MONITOR_HAVE_TLS 0) have no TLS, and loadServerTls says so.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

#if MONITOR_HAVE_TLS
#include <boost/asio/ssl/context.hpp>
#endif

namespace monitor {

#if MONITOR_HAVE_TLS
using TlsContext = boost::asio::ssl::context;
#else
struct TlsContext;
#endif

// The server's certificate and key, and the context made of them. Thread-safe.
class ServerTls {
 public:
  ServerTls(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  // Reads both files and makes the context. The first call comes before serving; a later one (a
  // reload) puts the new context in place for connections accepted from then on, while those
  // already open keep theirs. Fails with an error naming the file and OpenSSL's reason, never a
  // key's contents; the context in place, if any, then stays.
  [[nodiscard]] Result<void> load();

  // The context in place, or null while none was loaded.
  [[nodiscard]] std::shared_ptr<TlsContext> current() const;

  [[nodiscard]] const std::string& certFile() const { return certFile_; }
  [[nodiscard]] const std::string& keyFile() const { return keyFile_; }

 private:
  const std::string certFile_;
  const std::string keyFile_;
  mutable std::mutex mutex_;
  std::shared_ptr<TlsContext> current_;
};

// What a plain HTTP request's first bytes look like (Go's test): "GET /", "HEAD ", "POST ",
// "PUT /" or "OPTIO". `first` holds at least 5 bytes.
bool looksLikeHttp(std::string_view first);

// The reply, whole, to plain HTTP on the TLS port, as Go's net/http writes it.
inline constexpr std::string_view kPlainHttpOnTlsReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

}  // namespace monitor
