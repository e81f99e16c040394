// The server-certificate verifier of every connection: it lets any chain through the handshake
// (self-signed, expired, other host, unknown issuer) and only records what the system's trust
// store thinks of the chain, so that the certificate check after the handshake can decide.
//
// OpenSSL still checks the handshake signature against the key of the certificate the server
// presents: the verify callback only decides about the chain, never about the proof of key
// possession.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "identity/server_name.hpp"

namespace qz {

class AcceptAnyServerCert {
 public:
  // Installs the verifier on the configuration: peer verification on, every chain accepted.
  static void install(SSL_CTX* ctx);
  // Sets the name the chain is checked against (host name, IPv4 or IPv6 address), by subjectAltName
  // only. False when OpenSSL cannot take the name.
  static bool expect(SSL* ssl, const TlsServerName& name);
  // Copies the verdict of the handshake that `ssl` ran into `session`, a session OpenSSL is about
  // to hand to the session store, so that a connection resuming it reports the same verdict.
  static void remember(SSL* ssl, SSL_SESSION* session);
  // The first verification error of the chain, as OpenSSL's text, or nothing when it is trusted.
  static std::optional<std::string> trust_failure(const SSL* ssl);
};

}  // namespace qz
