/*
 * Builds the process-wide TLS context from a certificate chain and a private key, and keeps it in
 * one slot that readers reach through a plain pointer. The slot is filled only after both files
 * have loaded and matched, so a failed load leaves it as it was. No lock guards it: loading must
 * be over before other threads read it.
 */
#include "http/tls.hpp"

#include <fmt/format.h>

#include <memory>

#if MONITOR_HAVE_TLS
#include <openssl/err.h>
#endif

namespace monitor {
namespace {
std::unique_ptr<TlsContext>& context() {
  static std::unique_ptr<TlsContext> c;
  return c;
}
}  // namespace

TlsContext* serverTls() {
  return context().get();
}

#if MONITOR_HAVE_TLS
Result<void> loadServerTls(const std::string& certFile, const std::string& keyFile) {
  if (certFile.empty()) return fail("-tls-key needs -tls-cert: the certificate chain file");
  if (keyFile.empty()) return fail("-tls-cert needs -tls-key: the private key file");
  namespace ssl = boost::asio::ssl;
  auto c = std::make_unique<ssl::context>(ssl::context::tls_server);
  // tls_server negotiates a range of versions; these options take out those below TLS 1.2.
  c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                 ssl::context::single_dh_use);
  boost::system::error_code ec;
  // OpenSSL's own reason ("no such file", "no start line"), without its error-queue numbers.
  auto reason = [](const boost::system::error_code& e) {
    const unsigned long code = ERR_peek_last_error();
    // OpenSSL's error queue is per thread; emptying it keeps an old entry from being reported as
    // the reason for a later failure.
    ERR_clear_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return text != nullptr ? std::string(text) : e.message();
  };
  c->use_certificate_chain_file(certFile, ec);
  if (ec) return fail(fmt::format("TLS certificate file {}: {}", certFile, reason(ec)));
  c->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return fail(fmt::format("TLS key file {}: {}", keyFile, reason(ec)));
  // Two readable files may still not be a pair; refusing them here turns failing handshakes into a
  // start-up error.
  if (SSL_CTX_check_private_key(c->native_handle()) != 1) {
    ERR_clear_error();
    return fail(
        fmt::format("TLS key file {} does not belong to the certificate {}", keyFile, certFile));
  }
  context() = std::move(c);
  return {};
}
#else
Result<void> loadServerTls(const std::string&, const std::string&) {
  return fail("-tls-cert and -tls-key: this build of the monitor has no TLS");
}
#endif

}  // namespace monitor
