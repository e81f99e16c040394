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

// Whether `text` has the form of a fingerprint: 32 pairs of upper-case hexadecimal digits joined by
// ":".
bool is_fingerprint(std::string_view text);

// The allowed fingerprints as given by the user: one, or several separated by "," so that a
// certificate's renewal can be prepared by allowing the new one beside the old; each member is
// normalised (normalize_fingerprint). Nothing is allowed (the list is empty) when any member is not
// a fingerprint, so that a mistyped member refuses the server at the next start rather than only
// when the certificate it was meant for arrives; a single value that is no fingerprint matches
// nothing either, as it never could.
std::vector<std::string> allowed_fingerprints(std::string_view allowed);

}  // namespace qz
