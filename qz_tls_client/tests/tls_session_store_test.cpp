/*
 * Fills stores with hand-made sessions, without any connection, and checks which ones take hands
 * back and in what order. The first byte of a session's id serves as its mark: session sets it and
 * id_of reads it back.
 */
#include "tls/session_store.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>
#include <vector>

namespace qz {
namespace {

SessionPtr session(int version, unsigned char id, long age_seconds = 0) {
  SessionPtr s(SSL_SESSION_new());
  SSL_SESSION_set_protocol_version(s.get(), version);
  const unsigned char bytes[] = {id, 1, 2, 3};
  SSL_SESSION_set1_id(s.get(), bytes, sizeof bytes);
  // Backdating the start makes a session expire without waiting: an age of 600 seconds against the
  // 300-second timeout leaves it 300 seconds past its end.
  SSL_SESSION_set_time(s.get(), static_cast<long>(std::time(nullptr)) - age_seconds);
  SSL_SESSION_set_timeout(s.get(), 300);
  return s;
}

unsigned char id_of(const SessionPtr& s) {
  unsigned int length = 0;
  return SSL_SESSION_get_id(s.get(), &length)[0];
}

TEST(TlsSessionStore, KeepsTheNewestSessions) {
  // Tickets leave the store as they are taken, newest first: it held the last `capacity` of them.
  SessionStore tickets;
  for (int i = 0; i < 300; ++i) tickets.put(session(TLS1_3_VERSION, static_cast<unsigned char>(i)));
  std::vector<unsigned char> taken;
  while (const auto ticket = tickets.take()) taken.push_back(id_of(ticket));
  ASSERT_EQ(taken.size(), SessionStore::capacity);
  // Ids are a single byte, so 299 wraps to 43; the cast applies the same wrap to the expected
  // value.
  EXPECT_EQ(taken.front(), static_cast<unsigned char>(299));
  EXPECT_EQ(taken.back(), static_cast<unsigned char>(300 - SessionStore::capacity));
  // A TLS 1.2 session may be offered again and again.
  SessionStore store;
  for (int i = 0; i < 300; ++i) store.put(session(TLS1_2_VERSION, static_cast<unsigned char>(i)));
  EXPECT_EQ(id_of(store.take()), static_cast<unsigned char>(299));
  EXPECT_EQ(id_of(store.take()), static_cast<unsigned char>(299));
}

TEST(TlsSessionStore, HandsOutEachTicketOnce) {
  SessionStore store;
  store.put(session(TLS1_3_VERSION, 1));
  store.put(session(TLS1_3_VERSION, 2));
  store.put(session(TLS1_3_VERSION, 3, 600));  // past its lifetime
  // The expired ticket was put in last, so take has to pass over it to reach 2.
  EXPECT_EQ(id_of(store.take()), 2);
  EXPECT_EQ(id_of(store.take()), 1);
  EXPECT_FALSE(store.take());
}

}  // namespace
}  // namespace qz
