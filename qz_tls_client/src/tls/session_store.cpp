#include "tls/session_store.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <ctime>

namespace qz {

void SessionStore::put(SessionPtr session) {
  if (!session) return;
  SessionPtr evicted;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= capacity) {
    evicted = std::move(sessions_.front());
    sessions_.pop_front();
  }
  sessions_.push_back(std::move(session));
}

SessionPtr SessionStore::take() {
  const auto now = static_cast<long>(std::time(nullptr));
  std::deque<SessionPtr> stale;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  while (!sessions_.empty()) {
    SSL_SESSION* newest = sessions_.back().get();
    // A session past its lifetime would only be refused by the server; OpenSSL stamps each one
    // with its creation time and the lifetime the server granted.
    const bool expired = SSL_SESSION_get_time(newest) + SSL_SESSION_get_timeout(newest) <= now;
    if (expired || !SSL_SESSION_is_resumable(newest)) {
      stale.push_back(std::move(sessions_.back()));
      sessions_.pop_back();
      continue;
    }
    if (SSL_SESSION_get_protocol_version(newest) >= TLS1_3_VERSION) {
      SessionPtr ticket = std::move(sessions_.back());
      sessions_.pop_back();
      return ticket;
    }
    SSL_SESSION_up_ref(newest);
    return SessionPtr(newest);
  }
  return nullptr;
}

void SessionStore::keep_renewed(SSL* ssl, const SSL_SESSION* offered) {
  SSL_SESSION* current = SSL_get_session(ssl);
  if (!offered || !current || current == offered || SSL_version(ssl) != TLS1_2_VERSION || !SSL_session_reused(ssl) ||
      !SSL_SESSION_is_resumable(current))
    return;
  SSL_SESSION_up_ref(current);
  SessionPtr renewed(current);
  SessionPtr replaced;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  const auto at =
      std::find_if(sessions_.begin(), sessions_.end(), [&](const SessionPtr& s) { return s.get() == offered; });
  if (at != sessions_.end()) {
    replaced = std::move(*at);
    sessions_.erase(at);
  } else if (sessions_.size() >= capacity) {
    replaced = std::move(sessions_.front());
    sessions_.pop_front();
  }
  sessions_.push_back(std::move(renewed));
}

}  // namespace qz
