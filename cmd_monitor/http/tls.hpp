#pragma once
// HTTPS: the server's TLS context, made once at start-up from a certificate chain and a private
// key (PEM files). Once made, every connection is served over TLS on the listening port; without
// it, every connection is plain HTTP, as ever. Builds without OpenSSL (MONITOR_HAVE_TLS 0) have
// no TLS, and loadServerTls says so.

#include <string>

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

// Reads both files and makes the context (TLS 1.2 and newer); call before serving. Fails with a
// start-up error naming the file and OpenSSL's reason, never a key's contents.
[[nodiscard]] Result<void> loadServerTls(const std::string& certFile, const std::string& keyFile);

// The context, or null while none was loaded. Read-only once serving starts.
TlsContext* serverTls();

}  // namespace monitor
