// The socket BIO that OpenSSL writes a connection's records into. Its contract is in its name:
// records are held until a flush point (BIO_flush, which OpenSSL calls after each handshake flight
// its state machine writes, in statem_flush, and after each alert, in ssl3_dispatch_alert; and
// which the stream calls when the relay has nothing more to write) or until the held records fill
// its buffer; then they go to the socket in one send. It differs from OpenSSL's BIO_s_socket in two
// ways:
// - it sends with send(2) and MSG_NOSIGNAL, where BIO_s_socket uses write(2), which raises SIGPIPE
//   when the peer has gone (write(2), EPIPE); a dead peer is then an EPIPE error of this one
//   connection;
// - it holds records. The relay flushes whenever its reader has nothing more to give, so a steady
//   stream of 16,384-byte chunks leaves in few large sends instead of one send (and one wake-up of
//   the receiver) per record, which is most of what an upload costs in CPU per byte
//   (bench/README.md has the figures).
// Holding never keeps records back for long: the relay flushes before it waits, and the stream
// hands whatever is still held to the socket before the socket closes (send_held), so the wire
// carries every record that was produced, as if each write had gone straight through.
// The buffer exists only while it holds records, so an idle connection keeps none.
//
// Once the stream has sent its close_notify, the BIO is sealed: it still sends what it holds (the
// alert among it) but drops whatever OpenSSL writes afterwards and reports it written. OpenSSL 3.0
// answers a TLS 1.3 server's KeyUpdate with update_requested by writing its own KeyUpdate at once,
// inside the SSL_read that processes it, also after its own close_notify; on a socket whose sending
// side is shut down that write fails with EPIPE and the read with it, cutting off the server's
// remaining data. Nothing may follow close_notify on the wire (RFC 8446 section 6.1), and the
// answer is owed only before the next application data record (section 4.6.3), which never comes.
#pragma once

#include "tls/handles.hpp"

namespace qz {

class HoldUntilFlushBio {
 public:
  // A BIO on the connected socket `fd`, which the BIO does not close. Null when OpenSSL cannot
  // make it (the reason is on OpenSSL's error queue); throws std::bad_alloc when OpenSSL cannot
  // allocate the BIO's method.
  static BioPtr make(int fd);

  // Hands the held records to the socket as far as it takes them without waiting. For the end of a
  // connection: nothing is asked of OpenSSL.
  static void send_held(BIO* bio);

  // From now on drops what OpenSSL writes, reporting it written; what the BIO already holds still
  // goes to the socket at the next flush. For the moment the close_notify has been written.
  static void seal(BIO* bio);

  // From now on every read of `bio` reports that it would block, as an empty socket does, so that
  // OpenSSL takes in no further bytes and returns from the call it is in once it has processed the
  // records it already holds. For a connection that is being refused (tls/alert_flood.hpp). Does
  // nothing to a BIO of another kind.
  static void refuse_reads(BIO* bio);
};

}  // namespace qz
