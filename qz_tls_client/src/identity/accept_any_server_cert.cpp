#include "identity/accept_any_server_cert.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>

namespace qz {
namespace {

// The verdict is kept as OpenSSL extra data, in the pointer itself: nothing (no verification ran)
// or the first X509_V_* result plus one, so that X509_V_OK (0) is stored as 1.
void* encode(long result) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(result + 1)); }
std::optional<long> decode(void* data) {
  if (!data) return std::nullopt;
  return static_cast<long>(reinterpret_cast<std::intptr_t>(data) - 1);
}

int ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL copies the extra data of a session pointer by pointer when it duplicates the session
// (it does so for every TLS 1.3 ticket), which is exactly right for a value kept in the pointer.
int session_index() {
  static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this once per certificate of the chain, and again for each error it finds. Keeping
// the first error matters: SSL_get_verify_result keeps only the last one, and for an expired
// certificate of another host that would hide the name mismatch behind the expiry.
int accept_chain(int preverify_ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl) {
    const auto recorded = decode(SSL_get_ex_data(ssl, ssl_index()));
    const long error = preverify_ok ? X509_V_OK : X509_STORE_CTX_get_error(store);
    if (!recorded || (*recorded == X509_V_OK && error != X509_V_OK)) SSL_set_ex_data(ssl, ssl_index(), encode(error));
  }
  return 1;
}

}  // namespace

void AcceptAnyServerCert::install(SSL_CTX* ctx) {
  // Both indices are claimed before any connection exists, so no handshake races for them.
  ssl_index();
  session_index();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_chain);
}

bool AcceptAnyServerCert::expect(SSL* ssl, const TlsServerName& name) {
  // Names as current practice checks them (RFC 9525, which replaced RFC 6125): only subjectAltName
  // entries count, never the subject's common name, to which OpenSSL's defaults fall back when
  // the certificate has no DNS name; and a wildcard stands for a whole left-most label
  // ("*.example.com"), never for part of one ("w*.example.com"), which OpenSSL's defaults allow.
  // An IP address is matched against subjectAltName IP entries only, whatever the flags.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (const auto* address = std::get_if<asio::ip::address>(&name))
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address->to_string().c_str()) == 1;
  // Certificates never carry the final "." of a fully qualified name.
  const auto host = sni_name(name);
  return host && SSL_set1_host(ssl, host->c_str()) == 1;
}

void AcceptAnyServerCert::remember(SSL* ssl, SSL_SESSION* session) {
  // A resumed handshake verifies nothing; the session it resumed already carries the verdict, and
  // OpenSSL copied it into the tickets of this connection.
  if (void* verdict = SSL_get_ex_data(ssl, ssl_index())) SSL_SESSION_set_ex_data(session, session_index(), verdict);
}

std::optional<std::string> AcceptAnyServerCert::trust_failure(const SSL* ssl) {
  auto result = decode(SSL_get_ex_data(ssl, ssl_index()));
  if (!result)
    if (SSL_SESSION* session = SSL_get_session(ssl)) result = decode(SSL_SESSION_get_ex_data(session, session_index()));
  if (!result) result = SSL_get_verify_result(ssl);
  if (*result == X509_V_OK) return std::nullopt;
  return X509_verify_cert_error_string(*result);
}

}  // namespace qz
