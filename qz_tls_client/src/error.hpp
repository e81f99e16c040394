// Failures are values: every fallible operation of the program yields a std::error_code, and these
// helpers are the one place that turns such a code into the texts that users see.
#pragma once

#include <string>
#include <system_error>

namespace qz {

// The program's own failures. Their texts are user-visible and fixed.
enum class errc {
  invalid_socket_address = 1,  // "invalid socket address"
  invalid_port_value,          // "invalid port value"
  no_addresses,                // "could not resolve to any address"
  tls_handshake_eof,           // "tls handshake eof"
  tls_handshake_alert,         // "tls handshake alert"
  tls_handshake_timed_out,     // "tls handshake timed out"
  unexpected_eof,              // "unexpected end of file"
  write_zero,                  // "write zero byte into writer"
  server_certificate_refused,  // "server certificate refused"
  invalid_server_name,         // "not a DNS name, an IPv4 address or an IPv6 address in brackets"
  tls_alert_flood,             // "too many TLS alerts or renegotiation requests from the server"
};

const std::error_category& category();
std::error_code make_error_code(errc e);

// Errors reported by OpenSSL's error queue. The value is OpenSSL's packed error code (library and
// reason), which fits an int for every library OpenSSL defines.
const std::error_category& tls_category();
std::error_code tls_error(unsigned long openssl_error);

// Errors of the system's resolver: getaddrinfo's EAI_* codes (other than EAI_SYSTEM, whose cause is
// in errno). The text names the failed step before the resolver's own words from gai_strerror:
// "failed to lookup address information: Name or service not known".
const std::error_category& resolver_category();

// Whether `ec` carries a kernel errno: std's system and generic categories, or asio's own system
// category, under which asio reports the errors of its socket calls.
bool is_system_error(const std::error_code& ec);

// The display text used in log lines: a system error reads "Connection refused (os error 111)",
// every other error its own text.
std::string describe(const std::error_code& ec);

// The diagnostic text for standard error ("Error: ..." and fatal stops): the kind of the error,
// then its display text, for example "AddrInUse: Address already in use (os error 98)". An error
// of no particular kind shows its display text alone ("server certificate refused").
std::string diagnose(const std::error_code& ec);

}  // namespace qz

template <>
struct std::is_error_code_enum<qz::errc> : std::true_type {};
