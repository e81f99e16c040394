// The client's in-memory store of TLS sessions for resumption, shared by every connection to the
// target. OpenSSL hands sessions over from whichever thread drives the connection: TLS 1.2
// sessions at the end of a handshake, TLS 1.3 tickets later, while the stream is being read.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <mutex>

#include "tls/handles.hpp"

namespace qz {

class SessionStore {
 public:
  static constexpr std::size_t capacity = 256;

  // Keeps `session`; the oldest session goes when the store is full.
  void put(SessionPtr session);
  // The newest session still worth offering, or nothing. A TLS 1.3 ticket is taken out of the
  // store, since servers accept each ticket once (RFC 8446 section 8 recommends single use); a
  // TLS 1.2 session stays for the connections after this one.
  SessionPtr take();
  // Called after each successful handshake with the session that was offered to it (or null).
  // When a TLS 1.2 server renews the session it resumes with a new ticket (RFC 5077 section 3.3),
  // OpenSSL 3.0 gives the connection a copy of the session that carries the new ticket and marks
  // the offered one as no longer resumable, since the server has replaced it
  // (tls_process_new_session_ticket in ssl/statem/statem_clnt.c); but it hands that copy to no
  // new-session callback, which it calls only after full handshakes under TLS 1.2
  // (ssl_update_cache in ssl/ssl_sess.c). The copy takes the offered session's place here, so
  // that the next connection offers the newest ticket and the store never loses the target's
  // session to a renewal.
  void keep_renewed(SSL* ssl, const SSL_SESSION* offered);

 private:
  std::mutex mutex_;
  std::deque<SessionPtr> sessions_;  // oldest first
};

}  // namespace qz
