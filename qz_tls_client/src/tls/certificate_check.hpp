// The one decision about the server's identity after the handshake: the end-entity key must be
// strong enough, and then the end-entity certificate must carry the pinned fingerprint when a pin is
// given, and otherwise the chain must be trusted by the system's trust store for the server name.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "tls/accept_any_server_cert.hpp"
#include "tls/fingerprint.hpp"
#include "tls/sent_certificates.hpp"
#include "tls/server_key.hpp"
#include "tls/stream.hpp"

namespace qz {

enum class CheckOutcome { allowed, not_allowed, no_certificate, not_trusted, weak_key };

// How the target's server is known: by the fingerprint of its end-entity certificate when a pin is
// given, otherwise by a chain that the system's trust store accepts for the server name the
// handshake was run for.
struct IdentityRule {
  std::optional<std::string> pin;  // normalised once (normalize_fingerprint)
};

// Which lines the check logs. The start-up probe shows "verify certificate..." and every
// certificate's fingerprint before any refusal, so that a user can pin the right one; a relayed
// connection logs its refusal alone and fingerprints nothing but the end-entity certificate, and
// that only against a pin.
enum class CheckLines { refusal_only, with_fingerprints };

// The decision on what a handshake showed: `leaf` (null when the server showed no certificate) and
// `issuers` as sent, the end-entity `key`, and why the trust store refuses the chain, if it does.
CheckOutcome judge_server_certificates(const Der* leaf, std::span<const Der> issuers,
                                       const std::optional<ServerKey>& key,
                                       const std::optional<std::string>& trust_failure, const IdentityRule& rule,
                                       CheckLines lines);

// Judges the server of `stream`, whose handshake has completed, by what the handshake recorded: the
// certificates as sent (the connection keeps only the end-entity one afterwards), the end-entity
// key and, without a pin, the trust store's verdict. (Defined here so that the decision can be
// built without the stream.)
inline CheckOutcome verify_server_certificates(TlsStream& stream, const IdentityRule& rule, CheckLines lines) {
  SSL* ssl = stream.native_handle();
  const SentChain chain = ssl ? SentCertificates::take(ssl) : SentChain{};
  const auto key = ssl ? server_key(ssl) : std::nullopt;
  const auto trust_failure = rule.pin || !ssl ? std::nullopt : AcceptAnyServerCert::trust_failure(ssl);
  return judge_server_certificates(chain.leaf.get(), chain.issuers, key, trust_failure, rule, lines);
}

}  // namespace qz
