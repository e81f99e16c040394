#include "identity/server_key.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qz {

std::optional<ServerKey> server_key(const SSL* ssl) {
  // The verify callback accepts every chain, and with it OpenSSL's own "EE certificate key too
  // weak" verdict, so the key has to be looked at here.
  X509* certificate = SSL_get0_peer_certificate(ssl);
  EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate) : nullptr;
  if (!key) return std::nullopt;
  const char* name = EVP_PKEY_get0_type_name(key);
  return ServerKey{name ? name : "unknown", EVP_PKEY_get_bits(key), EVP_PKEY_get_security_bits(key)};
}

}  // namespace qz
