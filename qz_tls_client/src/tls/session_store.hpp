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

 private:
  std::mutex mutex_;
  std::deque<SessionPtr> sessions_;  // oldest first
};

}  // namespace qz
