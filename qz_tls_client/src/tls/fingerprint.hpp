// Certificate fingerprints: the SHA-256 digest of a certificate's DER bytes as 32 upper-case
// hexadecimal pairs joined by ":" (95 characters).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// A certificate's bytes: DER, exactly as the server sent them.
using Der = std::vector<unsigned char>;

std::string cert_fingerprint(std::span<const unsigned char> der);

// The allowed fingerprint as given by the user, made comparable: Unicode white space removed from
// both ends of the UTF-8 text, then ASCII letters upper-cased. Nothing inside the value changes, so
// other separators or inner spaces still never match.
std::string normalize_fingerprint(std::string_view allowed);

}  // namespace qz
