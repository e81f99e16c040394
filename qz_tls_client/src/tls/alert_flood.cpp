#include "tls/alert_flood.hpp"

#include <openssl/ssl.h>

#include <cstdint>

#include "tls/hold_until_flush_bio.hpp"

namespace qz {
namespace {

// The connection's count, kept as the value of its extra-data slot: no allocation, nothing to free.
int ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::uintptr_t counted(const SSL* ssl) { return reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, ssl_index())); }

// An alert is two bytes, level and description (RFC 5246 section 7.2); a handshake message starts
// with its type (section 7.4). Under TLS 1.3 OpenSSL ignores user_canceled whatever its level.
bool floods(int content_type, const unsigned char* bytes, std::size_t len) {
  if (content_type == SSL3_RT_ALERT)
    return len == 2 && ((bytes[0] == SSL3_AL_WARNING && bytes[1] != SSL3_AD_CLOSE_NOTIFY) ||
                        bytes[1] == SSL_AD_USER_CANCELLED);
  return content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_HELLO_REQUEST;
}

}  // namespace

void AlertFlood::install() { ssl_index(); }

void AlertFlood::count(int write_p, int content_type, const void* buf, std::size_t len, SSL* ssl) {
  if (write_p || !floods(content_type, static_cast<const unsigned char*>(buf), len)) return;
  const std::uintptr_t n = counted(ssl) + 1;
  // Past the limit the connection is failing; the count stays where it is.
  if (n > limit + 1) return;
  SSL_set_ex_data(ssl, ssl_index(), reinterpret_cast<void*>(n));
  // OpenSSL reads on, within the call that met this message, for as long as the socket has bytes
  // (ssl3_read_n): a server that keeps it full would keep the call, and the thread, busy. No
  // further byte is given to it, so the call returns and the stream refuses the connection.
  if (n > limit) HoldUntilFlushBio::refuse_reads(SSL_get_rbio(ssl));
}

bool AlertFlood::exceeded(const SSL* ssl) { return counted(ssl) > limit; }

}  // namespace qz
