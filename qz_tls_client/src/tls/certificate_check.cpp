#include "tls/certificate_check.hpp"

#include "log.hpp"
#include "tls/fingerprint.hpp"

namespace qz {

CheckOutcome verify_server_certificates(const std::optional<std::vector<Der>>& certificates,
                                        const std::optional<ServerKey>& key,
                                        const std::optional<std::string>& trust_failure,
                                        const std::optional<std::string>& allowed_fingerprint, bool info_lines) {
  if (info_lines) QZ_INFO("verify certificate...");
  if (!certificates || certificates->empty() || !key) {
    QZ_ERROR("can not get server's certification");
    return CheckOutcome::no_certificate;
  }
  // All fingerprints are shown before any refusal, so that a user can pin the right one.
  if (info_lines)
    for (std::size_t i = 0; i < certificates->size(); ++i)
      QZ_INFO("Certificate {} fingerprint: {}", i, cert_fingerprint((*certificates)[i]));

  // A pin names a key as much as a certificate: whoever can factor or solve a weak key can sign
  // the handshake in the server's name, so a weak key is refused before the pin is compared.
  if (key->security_bits < minimum_security_bits) {
    QZ_ERROR("Server certificate key is too weak: {} {} bits ({} bits of security, at least {} needed)",
             key->algorithm, key->bits, key->security_bits, minimum_security_bits);
    return CheckOutcome::weak_key;
  }
  if (allowed_fingerprint) {
    // The pin names the end-entity certificate alone: intermediates and roots are the issuer's to
    // change, and a pinned self-signed certificate needs no trust store.
    if (normalize_fingerprint(*allowed_fingerprint) != cert_fingerprint(certificates->front())) {
      QZ_ERROR("Server certificate fingerprint is not allowed.");
      return CheckOutcome::not_allowed;
    }
    return CheckOutcome::allowed;
  }
  if (trust_failure) {
    QZ_ERROR("Server certificate is not trusted: {}; pin it with --fingerprint", *trust_failure);
    return CheckOutcome::not_trusted;
  }
  return CheckOutcome::allowed;
}

}  // namespace qz
