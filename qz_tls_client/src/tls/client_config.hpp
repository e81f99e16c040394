// The one TLS client configuration, built once and shared by every connection: TLS 1.3 and 1.2,
// fixed suites, groups and signature schemes, security level 2, no renegotiation, any certificate
// chain accepted during the handshake, and an in-memory session store for resumption.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <variant>

#include "tls/handles.hpp"

namespace qz {

class SessionStore;

class TlsClientConfig {
 public:
  // Use make_client_config.
  explicit TlsClientConfig(ContextPtr context);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  SSL_CTX* context() const { return ctx_.get(); }
  SessionStore& sessions() const { return *sessions_; }

 private:
  ContextPtr ctx_;
  std::unique_ptr<SessionStore> sessions_;
};

// What kept the configuration from being built: the step and OpenSSL's packed error code, such as
// "SSL_CTX_new" and "library has no ciphers" when OpenSSL's configuration file leaves no provider
// with algorithms (OPENSSL_CONF).
struct ConfigFailure {
  const char* step;
  unsigned long openssl_error;
};

// Builds the configuration.
std::variant<std::shared_ptr<const TlsClientConfig>, ConfigFailure> make_client_config();

}  // namespace qz
