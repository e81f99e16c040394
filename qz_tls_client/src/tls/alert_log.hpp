// The TLS layer's own log lines: the alerts that a connection sends or receives, other than
// close_notify, become lines of the program's log (WARN for a warning alert, ERROR for a fatal
// one), next to the line with which the relay or the connection's set-up reports its own failure.
// Unexpected handshake messages show here too, as the unexpected_message alert the client sends.
// The decode_error alert with which OpenSSL answers a TCP end without close_notify is left out:
// the connection's Error line already says what happened ("unexpected end of file").
//
// A server decides how many alerts a connection sees, so the lines are bounded per connection:
// the first `logged_warnings` warning alerts are logged, later ones only counted, and when the
// connection ends one line says how many were left out (at ERROR if one of them was fatal). A
// fatal alert that ends the connection, at most one, is always logged.
#pragma once

#include <openssl/types.h>

#include <string>

namespace qz {

// The warning alerts (and user_canceled alerts of any level) of one connection that are logged.
constexpr int logged_warnings = 3;

// Installs the info callback that logs the alerts of every connection made from `ctx`. Called
// once per configuration, before any connection exists.
void log_tls_alerts(SSL_CTX* ctx);

// The readable name of an alert description, for example "certificate required".
std::string alert_description(int description);

}  // namespace qz
