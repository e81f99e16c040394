/*
 * Builds TLS records byte by byte as strings and plays them to a client over a plain socket, so a
 * test can send sequences that a real TLS library would not produce.
 */
#include "support/tls_records.hpp"

#include <sys/socket.h>

namespace qz::test {

std::string tls_record(unsigned char type, std::string_view body) {
  // The length goes out high byte first: a body of 300 bytes gives 1 and 44.
  return std::string{static_cast<char>(type), 3, 3, static_cast<char>(body.size() >> 8),
                     static_cast<char>(body.size() & 0xff)} +
         std::string(body);
}

std::string alert(unsigned char description, unsigned char level) {
  return tls_record(21, std::string{static_cast<char>(level), static_cast<char>(description)});
}

std::string interleaved_warnings(int n, int per_byte) {
  // ServerHello (2), 16,000 bytes long; its body is never looked at, as it never completes.
  static const std::string header{2, 0, 0x3e, static_cast<char>(0x80)};
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    const auto index = static_cast<std::size_t>(i / per_byte);
    // With `per_byte` 2, alerts 0 and 1 follow header byte 0 and alerts 2 and 3 follow byte 1;
    // from index 4 on, filler stands for the body.
    if (i % per_byte == 0) bytes += tls_record(22, std::string(1, index < header.size() ? header[index] : '\x03'));
    bytes += alert(user_canceled);
  }
  return bytes;
}

std::string hello_requests(int n) {
  std::string bytes;
  // Four zero bytes are a whole message: type 0 and a three-byte length of 0.
  for (int i = 0; i < n; ++i) bytes += tls_record(22, std::string(4, '\0'));
  return bytes;
}

void answer_client_hello(int fd, std::string_view flight, bool end) {
  char buffer[4096];
  if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  for (std::size_t at = 0; at < flight.size();) {
    const ssize_t n = ::send(fd, flight.data() + at, flight.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
  if (end) ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace qz::test
