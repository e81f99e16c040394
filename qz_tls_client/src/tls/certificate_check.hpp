// The judgement of the server's identity after the handshake: the end-entity key must be strong
// enough, and then the end-entity certificate must carry the allowed fingerprint when one is
// given, and otherwise the chain must be trusted by the system's trust store for the server name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tls/sent_certificates.hpp"
#include "tls/server_key.hpp"

namespace qz {

enum class CheckOutcome { allowed, not_allowed, no_certificate, not_trusted, weak_key };

// `certificates`, `key` and `trust_failure` as TlsStream reports them; `allowed_fingerprint` as
// the user gave it. With `info_lines` every certificate's fingerprint is logged before the
// decision.
CheckOutcome verify_server_certificates(const std::optional<std::vector<Der>>& certificates,
                                        const std::optional<ServerKey>& key,
                                        const std::optional<std::string>& trust_failure,
                                        const std::optional<std::string>& allowed_fingerprint, bool info_lines);

}  // namespace qz
