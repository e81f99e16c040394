#include "tls/client_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/accept_any_server_cert.hpp"
#include "tls/alert_flood.hpp"
#include "tls/alert_log.hpp"
#include "tls/sent_certificates.hpp"
#include "tls/server_key.hpp"
#include "tls/session_store.hpp"

namespace qz {
namespace {

// TLS 1.3 suites and TLS 1.2 suites in order of preference (OpenSSL names). OpenSSL adds the
// signalling value TLS_EMPTY_RENEGOTIATION_INFO_SCSV after these nine in every ClientHello that
// offers TLS 1.2 (RFC 5746 section 3.3); it is not a suite that can be chosen, so the list of
// suites offered stays these nine.
constexpr const char* tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* tls12_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* groups = "X25519:P-256:P-384";

// The signature schemes offered in signature_algorithms, in order. OpenSSL accepts a handshake
// signature only with a scheme the client offered, and in TLS 1.3 it also refuses the rsa_pkcs1
// schemes for CertificateVerify (RFC 8446 section 4.4.3, "wrong signature type"). So a TLS 1.3
// server can only sign with ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519 or one of the
// three rsa_pss_rsae schemes, while TLS 1.2 servers may still use the rsa_pkcs1 ones.
constexpr const char* signature_schemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// The signed_certificate_timestamp extension (RFC 6962), requested with an empty body. It is added
// as a custom extension rather than through SSL_CTX_enable_ct, because OpenSSL's own CT handling
// can abort a handshake over a malformed timestamp that nothing here would ever read.
constexpr unsigned int sct_extension = 18;

int add_empty(SSL*, unsigned int, unsigned int, const unsigned char** out, std::size_t* outlen, X509*, std::size_t,
              int*, void*) {
  *out = nullptr;
  *outlen = 0;
  return 1;
}

int ignore_extension(SSL*, unsigned int, unsigned int, const unsigned char*, std::size_t, X509*, std::size_t, int*,
                     void*) {
  return 1;
}

// OpenSSL offers each new session here: TLS 1.2 sessions at the end of the handshake, TLS 1.3
// tickets whenever they arrive, which may be inside SSL_read on a relay's thread. Returning 1 keeps
// OpenSSL's reference for the store.
int store_session(SSL* ssl, SSL_SESSION* session) {
  auto* store = static_cast<SessionStore*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  AcceptAnyServerCert::remember(ssl, session);
  store->put(SessionPtr(session));
  return 1;
}

// OpenSSL keeps one message callback per context (SSL_CTX_set_msg_callback(3)); each message goes
// to both of its readers.
void on_message(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
  SentCertificates::record(write_p, version, content_type, buf, len, ssl);
  AlertFlood::count(write_p, content_type, buf, len, ssl);
}

// Sets everything but the session store on `ctx`: the step that failed, or nothing.
const char* configure(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return "minimum protocol version";
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return "maximum protocol version";
  if (SSL_CTX_set_ciphersuites(ctx, tls13_suites) != 1) return "TLS 1.3 cipher suites";
  if (SSL_CTX_set_cipher_list(ctx, tls12_suites) != 1) return "TLS 1.2 cipher suites";
  if (SSL_CTX_set1_groups_list(ctx, groups) != 1) return "groups";
  if (SSL_CTX_set1_sigalgs_list(ctx, signature_schemes) != 1) return "signature schemes";
  if (SSL_CTX_add_custom_ext(ctx, sct_extension,
                             SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_CERTIFICATE,
                             add_empty, nullptr, nullptr, ignore_extension, nullptr) != 1)
    return "signed certificate timestamp request";

  // A TLS 1.3 PSK without a fresh (EC)DHE exchange would lose forward secrecy; OpenSSL offers
  // psk_dhe_ke alone unless SSL_OP_ALLOW_NO_DHE_KEX is set. Early data stays off because no
  // maximum early data size is ever set, and no keylog callback is installed.
  SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_NO_DHE_KEX | SSL_OP_NO_TICKET);
  // A TLS 1.2 renegotiation would run a second handshake whose certificate nothing checks (the
  // check runs once, after the first). With this option OpenSSL answers the server's
  // HelloRequest with a no_renegotiation warning alert and never sends a second ClientHello; the
  // server then goes on or ends the connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The security level decides which keys and signatures the trust store's verification accepts
  // (and which groups and suites may be used). It is set here rather than left to the system's
  // OpenSSL configuration, which OPENSSL_CONF can replace with one that lowers it.
  SSL_CTX_set_security_level(ctx, security_level);
  // Idle connections give their read and write buffers back to the allocator; a relay may keep
  // thousands of idle connections open. A write may be retried with its data moved (the relay's
  // buffer is the same, but a cancelled write must not wedge the session), and a write completes
  // after each record, so that write_some reports what actually reached the socket.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Read ahead: each receive takes as many records as the read buffer holds instead of one record
  // header and then its body, which halves the receives of a download. The buffer is still given
  // back when it empties. OpenSSL's default size (one full record) is kept on purpose: a larger
  // buffer gained nothing on one download and cost CPU with many connections (bench/README.md).
  SSL_CTX_set_read_ahead(ctx, 1);

  // The system's trust store, consulted only to report whether the chain is trusted. A missing or
  // unreadable store is no reason to stop: every chain is then reported as not trusted.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  AcceptAnyServerCert::install(ctx);
  if (!SentCertificates::install(ctx)) return "certificate recording";
  AlertFlood::install();
  SSL_CTX_set_msg_callback(ctx, on_message);

  // Sessions live only in our own store (the configuration sets it as the context's app data):
  // OpenSSL's internal cache is keyed by session id, which TLS 1.3 tickets do not use, and it would
  // be a second, unbounded copy.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, store_session);

  log_tls_alerts(ctx);
  return nullptr;
}

ConfigFailure failure(const char* step) {
  const ConfigFailure failed{step, ERR_get_error()};
  ERR_clear_error();
  return failed;
}

}  // namespace

TlsClientConfig::TlsClientConfig(ContextPtr context) : ctx_(std::move(context)), sessions_(new SessionStore) {
  SSL_CTX_set_app_data(ctx_.get(), sessions_.get());
}

TlsClientConfig::~TlsClientConfig() = default;

std::variant<std::shared_ptr<const TlsClientConfig>, ConfigFailure> make_client_config() {
  ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return failure("SSL_CTX_new");
  if (const char* step = configure(ctx.get())) return failure(step);
  return std::make_shared<const TlsClientConfig>(std::move(ctx));
}

}  // namespace qz

