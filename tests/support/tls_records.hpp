// Hand-made plaintext TLS records for scripted servers (RFC 5246 section 6.2.1): what a server may
// send before the handshake protects its records.
#pragma once

#include <string>
#include <string_view>

namespace qz::test {

constexpr unsigned char user_canceled = 90, handshake_failure = 40;

// A record of `type` holding `body`, with the TLS 1.2 record version.
std::string tls_record(unsigned char type, std::string_view body);
// An alert record: level 1 for a warning, 2 for a fatal alert (section 7.2).
std::string alert(unsigned char description, unsigned char level = 1);

// `n` user_canceled warning alerts, `per_byte` at a time after a record with one more byte of a
// ServerHello that announces 16,000 bytes and never completes. OpenSSL ignores warning alerts in
// the handshake but ends it at the fifth in a row; a record of handshake bytes between them starts
// its count again. `n` is at most 16,000 * `per_byte`.
std::string interleaved_warnings(int n, int per_byte = 1);
// `n` HelloRequests, each in a record of its own (section 7.4.1.1). In a handshake they must come
// before the ServerHello begins, or they count as its bytes.
std::string hello_requests(int n);

// Plays a server's first flight by hand on `fd`: reads the ClientHello, sends `flight`, ends the
// sending side when `end` is set, and reads until the client has gone.
void answer_client_hello(int fd, std::string_view flight, bool end);

}  // namespace qz::test
