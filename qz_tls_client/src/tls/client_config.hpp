// The one TLS client configuration, built once and shared by every connection: TLS 1.3 and 1.2,
// fixed suites, groups and signature schemes, security level 2, no renegotiation, any certificate
// chain accepted during the handshake, and an in-memory session store for resumption.
#pragma once

#include <memory>

#include <openssl/types.h>

namespace qz {

class SessionStore;

class TlsClientConfig {
 public:
  TlsClientConfig();
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  SSL_CTX* context() const { return ctx_; }
  SessionStore& sessions() const { return *sessions_; }

 private:
  void configure();

  SSL_CTX* ctx_;
  std::unique_ptr<SessionStore> sessions_;
};

// Builds the configuration. Cannot fail short of OpenSSL being unable to allocate (then it throws).
std::shared_ptr<const TlsClientConfig> make_client_config();

}  // namespace qz
