// The one decision about the server's identity after the handshake: the end-entity certificate as
// sent must be the one the handshake was verified with, its key must be strong enough, and then it
// must carry one of the pinned fingerprints when pins are given, and otherwise the chain must be
// trusted by the system's trust store for the server name.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identity/fingerprint.hpp"
#include "identity/server_key.hpp"

namespace qz {

enum class CheckOutcome { allowed, not_allowed, no_certificate, not_trusted, weak_key };

// How the target's server is known: by the fingerprint of its end-entity certificate when pins are
// given, otherwise by a chain that the system's trust store accepts for the server name the
// handshake was run for.
struct IdentityRule {
  // The allowed fingerprints, read once (allowed_fingerprints); an empty list allows no server.
  std::optional<std::vector<std::string>> pins;
};

// Which lines the check logs. The start-up probe shows "verify certificate..." and every
// certificate's fingerprint before any refusal, so that a user can pin the right one; a relayed
// connection logs its refusal alone and fingerprints nothing but the end-entity certificate, and
// that only against a pin.
enum class CheckLines { refusal_only, with_fingerprints };

// The decision on what a handshake showed: `leaf` (null when the server showed no certificate) and
// `issuers` as sent, whether `leaf` is the certificate that OpenSSL verified the handshake with,
// the end-entity `key`, and why the trust store refuses the chain, if it does.
CheckOutcome judge_server_certificates(const Der* leaf, bool leaf_verified, std::span<const Der> issuers,
                                       const std::optional<ServerKey>& key,
                                       const std::optional<std::string>& trust_failure, const IdentityRule& rule,
                                       CheckLines lines);

// Judges the server of the connection `ssl` (TlsStream::native_handle), whose handshake has
// completed, by what the handshake recorded: the certificates as sent (the connection keeps only
// the end-entity one afterwards), the end-entity key and, without a pin, the trust store's verdict.
// A null `ssl` has shown no certificate.
CheckOutcome verify_server_certificates(SSL* ssl, const IdentityRule& rule, CheckLines lines);

}  // namespace qz
