// The server's certificates exactly as it sent them, taken from its Certificate handshake message.
//
// OpenSSL's parsed certificates are no substitute: i2d_X509 re-encodes a certificate's outer
// structure, so a certificate whose encoding is valid but not minimal DER would be fingerprinted by
// bytes the server never sent. The bytes are recorded by a message callback, which OpenSSL calls
// with every handshake message it receives (TLS 1.3 ones decrypted) before it processes the
// message.
//
// A connection keeps the whole list only until the certificate check takes it. The end-entity
// certificate's bytes travel with the TLS session, so that a connection that resumes the session
// (and receives no Certificate message) still has them. Copies of a session, and sessions of
// connections that were shown the same certificate, share one buffer.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "identity/fingerprint.hpp"

namespace qz {

// The certificates of one handshake, end-entity first, in the order sent.
struct SentChain {
  std::shared_ptr<const Der> leaf;  // shared with the session and with other connections; null when none
  std::vector<Der> issuers;         // the certificates after the end-entity one
};

class SentCertificates {
 public:
  // Prepares `ctx` for recording. Called once per configuration, before any connection exists;
  // false when OpenSSL cannot keep its state.
  static bool install(SSL_CTX* ctx);
  // Records the certificates when the message is the server's Certificate message. The arguments
  // are those of OpenSSL's message callback (SSL_CTX_set_msg_callback(3)), which the configuration
  // installs.
  static void record(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl);
  // The certificates of the handshake that `ssl` ran; on a resumed session only the end-entity
  // certificate recorded when the session was established. No leaf when none was recorded. The
  // connection's issuers are handed over: a second call yields the end-entity certificate alone.
  static SentChain take(SSL* ssl);
};

// Whether `der` is, as a whole, the encoding of `certificate`: decoded by d2i_X509 with no byte
// left over and equal to it by X509_cmp (which compares the certificates' SHA-1 digests and their
// cached encodings). False for a null certificate.
bool is_encoding_of(std::span<const unsigned char> der, const X509* certificate);

// The certificates of a Certificate handshake message (with its 4-byte header), in order:
// RFC 5246 section 7.4.2 for TLS 1.2, RFC 8446 section 4.4.2 for TLS 1.3 (request context and
// per-certificate extensions, which are skipped). Nothing when the message is not exactly that
// shape or holds an empty certificate.
std::optional<std::vector<Der>> split_certificate_message(std::span<const unsigned char> message, bool tls13);

}  // namespace qz
