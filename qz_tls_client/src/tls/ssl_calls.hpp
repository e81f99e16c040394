// One OpenSSL I/O call at a time on a client connection, and what its result means for the stream:
// a result, a wait for the socket's readiness, the end of the server's data, or an error. Nothing
// here waits; TlsStream awaits the readiness that a call asks for and then makes the same call
// again, as SSL_get_error(3) prescribes.
#pragma once

#include <asio/buffer.hpp>

#include <cstddef>
#include <system_error>

#include "tls/handles.hpp"

namespace qz {

enum class Wait { none, read, write };

// The outcome of one call: its bytes, or the readiness it waits for, or its error.
struct Attempt {
  std::error_code ec;
  std::size_t bytes = 0;
  Wait wait = Wait::none;
};

class SslCalls {
 public:
  SSL* ssl() const { return ssl_.get(); }
  // Takes the connection's SSL object; null when OpenSSL could not make it.
  void adopt(SslPtr ssl) { ssl_ = std::move(ssl); }

  // The first fatal error; OpenSSL must not be asked to send after it (SSL_shutdown(3)).
  std::error_code broken() const { return broken_; }
  bool read_ended() const { return read_ended_; }  // the end of the server's data has been read
  bool close_notify_sent() const { return close_notify_sent_; }

  // Records `ec` as the connection's fatal error unless one is recorded already.
  Attempt fail(std::error_code ec);
  // The connection's fatal error, which becomes errc::tls_alert_flood once the server has sent
  // more warning alerts and HelloRequests than any sound server does (tls/alert_flood.hpp).
  std::error_code refusal();

  Attempt connect_once();
  // One SSL_read_ex. A read can need the socket writable (Wait::write): it may be answering the
  // server, for example with a no_renegotiation alert to a TLS 1.2 server's renegotiation request.
  Attempt read_once(asio::mutable_buffer buffer);
  // One SSL_peek_ex: as read_once, but the bytes stay in OpenSSL's buffer for the next read.
  Attempt peek_once(asio::mutable_buffer buffer);
  Attempt write_once(asio::const_buffer buffer);
  // One SSL_shutdown: close_notify queued and sent (no bytes, no wait, no error), or a wait.
  Attempt shutdown_once();

 private:
  using Receive = int (*)(SSL*, void*, std::size_t, std::size_t*);
  Attempt receive(Receive function, asio::mutable_buffer buffer);
  // What a call that did not succeed means. `saved_errno` is errno right after the call.
  Attempt stopped(int result, int saved_errno, bool in_handshake);
  Attempt tcp_end(bool in_handshake);

  SslPtr ssl_;
  std::error_code broken_;
  bool read_ended_ = false;
  bool close_notify_sent_ = false;
};

}  // namespace qz
