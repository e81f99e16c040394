/*
 * Composes the fixed texts for log lines and standard error reports from error codes and plain
 * values. Log lines take their error text from describe, while fatal_report and error_report use
 * diagnose, which puts the kind of error first. The functions only return strings; writing them
 * out is left to the caller.
 */
#include "failure.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

#include "error.hpp"
#include "log.hpp"

namespace qz {

std::string connect_failure(std::string_view address, const std::error_code& ec) {
  // The address goes through address_for_log first, so the typed text isn't inserted directly.
  return fmt::format("Failed to connect {}, error:{}", address_for_log(address), describe(ec));
}

std::string handshake_failure(const std::error_code& ec) { return "Failed to connect TLS, error: " + describe(ec); }

std::string relay_failure(const std::error_code& ec) { return describe(ec); }

std::string accept_failure(const std::error_code& ec) { return "accept failed: " + describe(ec); }

std::string connection_task_failure(std::string_view peer, std::string_view what) {
  return fmt::format("connection {} failed: {}", peer, what);
}

std::string no_certificate_failure() { return "can not get server's certification"; }

std::string weak_key_failure(std::string_view algorithm, int bits, int security_bits, int minimum_bits) {
  return fmt::format("Server certificate key is too weak: {} {} bits ({} bits of security, at least {} needed)",
                     algorithm, bits, security_bits, minimum_bits);
}

std::string not_allowed_failure() { return "Server certificate fingerprint is not allowed."; }

std::string not_trusted_failure(std::string_view why) {
  return fmt::format("Server certificate is not trusted: {}; pin it with --fingerprint", why);
}

std::string tls_alert_line(std::string_view direction, std::string_view name, std::string_view level) {
  return fmt::format("TLS alert {}: {} ({})", direction, name, level);
}

std::string left_out_alerts_line(std::uint64_t count) {
  // Only a count of 1 needs the singular wording; 0 would read "0 more TLS alerts".
  if (count == 1) return "1 more TLS alert of this connection was not logged";
  return fmt::format("{} more TLS alerts of this connection were not logged", count);
}

std::string fatal_report(std::string_view message, const std::optional<std::error_code>& error) {
  std::string report = fmt::format("thread 'main' stopped: {}", message);
  // With the message "bind" and EADDRINUSE the report reads "thread 'main' stopped: bind:
  // AddrInUse: Address already in use (os error 98)".
  if (error) report += ": " + diagnose(*error);
  return report + "\n";
}

std::string config_failure(std::string_view step, unsigned long openssl_error) {
  // ERR_error_string_n cuts a longer text to fit and always terminates it. The result has no
  // newline, because fatal_report adds one when this text becomes its message.
  char reason[256] = "";
  ERR_error_string_n(openssl_error, reason, sizeof reason);
  return fmt::format("{}: {}", step, reason);
}

std::string error_report(const std::error_code& ec) { return "Error: " + diagnose(ec) + "\n"; }

}  // namespace qz
