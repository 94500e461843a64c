/*
 * Builds the server's TLS context from a certificate chain and a key, and recognizes plain HTTP by
 * its first bytes. load() assembles a fresh context in a local variable and swaps it in under the
 * mutex as its last step, so a failure on the way leaves the one in place untouched. current()
 * takes the same mutex and hands out shared ownership, which keeps a replaced context alive for as
 * long as a caller holds it. Without MONITOR_HAVE_TLS, load() only fails and current() stays null.
 */
#include "http/tls.hpp"

#include <fmt/format.h>

#if MONITOR_HAVE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace monitor {
namespace {

// Mozilla's "intermediate" TLS 1.2 suites, less the finite-field DHE ones: ECDHE only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";
}  // namespace

std::shared_ptr<TlsContext> ServerTls::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool looksLikeHttp(std::string_view first) {
  const std::string_view head = first.substr(0, 5);
  for (std::string_view known : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    // A TLS handshake record begins with byte 0x16, so it matches none of these. Fewer than 5
    // bytes match nothing either, even the start of a real request.
    if (head == known) return true;
  }
  return false;
}

#if MONITOR_HAVE_TLS
Result<void> ServerTls::load() {
  const std::string& certFile = certFile_;
  const std::string& keyFile = keyFile_;
  if (certFile.empty()) return fail("-tls-key needs -tls-cert: the certificate chain file");
  if (keyFile.empty()) return fail("-tls-cert needs -tls-key: the private key file");
  namespace ssl = boost::asio::ssl;
  auto c = std::make_shared<ssl::context>(ssl::context::tls_server);
  c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                 ssl::context::single_dh_use);
  SSL_CTX* native = c->native_handle();
  // No renegotiation, no compression; the client chooses among the suites offered.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_clear_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The cipher list governs TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate setting,
  // left here at its default.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(native, kGroups) != 1) {
    // The error queue belongs to the thread: an entry left behind could be taken for the failure
    // of a later, unrelated TLS call.
    ERR_clear_error();
    return fail("TLS: this OpenSSL lacks the ciphers or groups the monitor needs");
  }
  boost::system::error_code ec;
  // OpenSSL's own reason ("no such file", "no start line"), without its error-queue numbers.
  auto reason = [](const boost::system::error_code& e) {
    // Read before the queue is cleared, or the reason is lost. Where OpenSSL has no text for the
    // code, the message of the Boost error serves instead.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return text != nullptr ? std::string(text) : e.message();
  };
  c->use_certificate_chain_file(certFile, ec);
  if (ec) return fail(fmt::format("TLS certificate file {}: {}", certFile, reason(ec)));
  c->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return fail(fmt::format("TLS key file {}: {}", keyFile, reason(ec)));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return fail(
        fmt::format("TLS key file {} does not belong to the certificate {}", keyFile, certFile));
  }
  // Locked only for the swap, so current() never waits while files are read.
  std::lock_guard lock(mutex_);
  current_ = std::move(c);
  return {};
}
#else
Result<void> ServerTls::load() {
  return fail("-tls-cert and -tls-key: this build of the monitor has no TLS");
}
#endif

}  // namespace monitor
