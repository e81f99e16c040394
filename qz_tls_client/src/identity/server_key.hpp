// The server's end-entity public key as the certificate check judges it: its algorithm, its size
// and the security it gives.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>

namespace qz {

// Keys that give less are refused, pinned or not: 112 bits is OpenSSL's security level 2 (RSA and
// DSA of 2048 bits, EC of 224 bits), which the TLS configuration also sets for the trust store's
// judgement of the chain.
inline constexpr int minimum_security_bits = 112;
inline constexpr int security_level = 2;

struct ServerKey {
  std::string algorithm;  // OpenSSL's name of the key type: "RSA", "EC", "ED25519", ...
  int bits = 0;           // the key's size (for EC, the curve's)
  int security_bits = 0;  // NIST SP 800-57's comparable strength, as OpenSSL gives it
};

// The key of the session's end-entity certificate (a resumed session keeps the certificate of the
// session it resumed), or nothing when the session holds none.
std::optional<ServerKey> server_key(const SSL* ssl);

}  // namespace qz
