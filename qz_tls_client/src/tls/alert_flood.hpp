// A server that floods a connection with messages that cost the client work and move nothing
// forward: warning alerts and HelloRequests. OpenSSL bounds neither. Under TLS 1.2 it ignores
// warning alerts, also within the handshake, and its limit of five in a row starts again at every
// non-empty record (ssl3_read_bytes in ssl/record/rec_layer_s3.c), so a server that puts one byte
// of its handshake or of its data between its alerts can send them without end; under TLS 1.3 the
// same holds for user_canceled alerts, at either level. It skips every
// HelloRequest that arrives during a handshake and answers each one after it with a
// no_renegotiation alert (SSL_OP_NO_RENEGOTIATION). Each received alert and each refusal would be a
// line of the log, and nothing ends such a connection before the handshake deadline, or at all once
// the relay runs.
//
// The count is taken from the message callback, which sees every alert and every handshake message
// received, HelloRequests that OpenSSL skips included. Once the server goes past the limit, the
// connection's BIO gives OpenSSL no further byte, so the call under way returns, and the TLS
// stream fails the connection with errc::tls_alert_flood at that call or the next.
#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace qz {

class AlertFlood {
 public:
  // The most of these messages, together, that a server may send on one connection.
  // A sound server sends few of either: an unrecognized_name warning in its first flight, a
  // user_canceled before its close_notify (which is not counted: it ends the server's data), one
  // HelloRequest when it wants a client certificate for some request, after which it either goes on
  // without one or ends the connection. Sixteen leaves room for several of each; a flood ends at
  // the OpenSSL call that takes in its seventeenth message, at most one read buffer of records on.
  static constexpr int limit = 16;

  // Claims the per-connection counter. Called once, before any connection exists.
  static void install();
  // Counts the message if it is a warning alert (other than close_notify), a user_canceled alert or
  // a HelloRequest that the server sent. The arguments are those of OpenSSL's message callback
  // (SSL_CTX_set_msg_callback(3)); runs on the thread that drives the connection.
  static void count(int write_p, int content_type, const void* buf, std::size_t len, SSL* ssl);
  // Whether the server has sent more than `limit` of them on this connection.
  static bool exceeded(const SSL* ssl);
};

}  // namespace qz
