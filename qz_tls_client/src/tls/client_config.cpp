#include "tls/client_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "identity/accept_any_server_cert.hpp"
#include "identity/sent_certificates.hpp"
#include "identity/server_key.hpp"
#include "tls/alert_flood.hpp"
#include "tls/alert_log.hpp"
#include "tls/client_hello.hpp"
#include "tls/session_store.hpp"

namespace qz {
namespace {

using namespace client_hello;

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
  if (!request_sct(ctx)) return "signed certificate timestamp request";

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
  // one gained on short downloads with many connections at once and lost on long ones
  // (bench/README.md).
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

