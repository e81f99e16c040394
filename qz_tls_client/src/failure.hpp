// The one place where the program's failures become text: every Error line of the log and every
// report on standard error is composed here. The texts are fixed; users and their scripts read
// them. A log line shows an error by its display text (describe), a report on standard error by its
// diagnostic text (diagnose), both from error.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qz {

// Lines of the log, at Error.
std::string connect_failure(std::string_view address, const std::error_code& ec);  // address as typed
std::string handshake_failure(const std::error_code& ec);
std::string relay_failure(const std::error_code& ec);
std::string accept_failure(const std::error_code& ec);
// peer: the client's address in its log form, such as "127.0.0.1:50522" or "[::1]:50522"
std::string connection_task_failure(std::string_view peer, std::string_view what);
std::string no_certificate_failure();
// algorithm: OpenSSL's name of the key type ("RSA", "EC", ...); bits: the key's size; security_bits:
// the strength it gives; minimum_bits: the strength that is needed.
std::string weak_key_failure(std::string_view algorithm, int bits, int security_bits, int minimum_bits);
std::string not_allowed_failure();
std::string not_trusted_failure(std::string_view why);  // why: OpenSSL's verification error text
// A TLS alert, for example "TLS alert received: certificate required (fatal)"; logged at Warn when
// its level is a warning.
std::string tls_alert_line(std::string_view direction, std::string_view name, std::string_view level);
// The alerts of a connection that were not logged, at its end: "5 more TLS alerts of this
// connection were not logged", at Warn, or at Error when one of them was fatal.
std::string left_out_alerts_line(std::uint64_t count);

// Reports on standard error, each one whole line.
// A fatal stop: "thread 'main' stopped: <message>", then ": " and the error's diagnostic text.
std::string fatal_report(std::string_view message, const std::optional<std::error_code>& error);
// A TLS configuration that cannot be built: "<step>: <OpenSSL's error string>", the message of its
// fatal stop; openssl_error is OpenSSL's packed error code.
std::string config_failure(std::string_view step, unsigned long openssl_error);
// The main task's error: "Error: " and the error's diagnostic text.
std::string error_report(const std::error_code& ec);

}  // namespace qz
