#include "identity/certificate_check.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include "failure.hpp"
#include "identity/accept_any_server_cert.hpp"
#include "identity/sent_certificates.hpp"
#include "log.hpp"

namespace qz {

CheckOutcome judge_server_certificates(const Der* leaf, bool leaf_verified, std::span<const Der> issuers,
                                       const std::optional<ServerKey>& key,
                                       const std::optional<std::string>& trust_failure, const IdentityRule& rule,
                                       CheckLines lines) {
  const bool probe = lines == CheckLines::with_fingerprints;
  if (probe) QZ_INFO("verify certificate...");
  if (!leaf || !key) {
    QZ_ERROR("{}", no_certificate_failure());
    return CheckOutcome::no_certificate;
  }
  if (probe) {
    QZ_INFO("Certificate 0 fingerprint: {}", cert_fingerprint(*leaf));
    for (std::size_t i = 0; i < issuers.size(); ++i)
      QZ_INFO("Certificate {} fingerprint: {}", i + 1, cert_fingerprint(issuers[i]));
  }

  // The fingerprints are taken over the bytes the server sent, while OpenSSL checked the
  // handshake signature with the key of the certificate it decoded itself: a pin holds only when
  // the two are one certificate.
  if (!leaf_verified) {
    QZ_ERROR("{}", not_allowed_failure());
    return CheckOutcome::not_allowed;
  }
  // A pin names a key as much as a certificate: whoever can factor or solve a weak key can sign
  // the handshake in the server's name, so a weak key is refused before the pin is compared.
  if (key->security_bits < minimum_security_bits) {
    QZ_ERROR("{}", weak_key_failure(key->algorithm, key->bits, key->security_bits, minimum_security_bits));
    return CheckOutcome::weak_key;
  }
  if (rule.pins) {
    // The pins name the end-entity certificate alone: intermediates and roots are the issuer's to
    // change, and a pinned self-signed certificate needs no trust store. Any one of them will do.
    if (std::find(rule.pins->begin(), rule.pins->end(), cert_fingerprint(*leaf)) == rule.pins->end()) {
      QZ_ERROR("{}", not_allowed_failure());
      return CheckOutcome::not_allowed;
    }
    return CheckOutcome::allowed;
  }
  if (trust_failure) {
    QZ_ERROR("{}", not_trusted_failure(*trust_failure));
    return CheckOutcome::not_trusted;
  }
  return CheckOutcome::allowed;
}

CheckOutcome verify_server_certificates(SSL* ssl, const IdentityRule& rule, CheckLines lines) {
  const SentChain chain = ssl ? SentCertificates::take(ssl) : SentChain{};
  const bool leaf_verified = chain.leaf && is_encoding_of(*chain.leaf, SSL_get0_peer_certificate(ssl));
  const auto key = ssl ? server_key(ssl) : std::nullopt;
  const auto trust_failure = rule.pins || !ssl ? std::nullopt : AcceptAnyServerCert::trust_failure(ssl);
  return judge_server_certificates(chain.leaf.get(), leaf_verified, chain.issuers, key, trust_failure, rule, lines);
}

}  // namespace qz
