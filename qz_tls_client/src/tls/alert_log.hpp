// The TLS layer's own log lines: every alert that a connection sends or receives, other than
// close_notify, becomes a line of the program's log (WARN for a warning alert, ERROR for a fatal
// one), next to the line with which the relay or the connection's set-up reports its own failure.
// Unexpected handshake messages show here too, as the unexpected_message alert the client sends.
// The decode_error alert with which OpenSSL answers a TCP end without close_notify is left out:
// the connection's Error line already says what happened ("unexpected end of file").
#pragma once

#include <openssl/types.h>

#include <string>

namespace qz {

// Installs the info callback that logs the alerts of every connection made from `ctx`.
void log_tls_alerts(SSL_CTX* ctx);

// The readable name of an alert description, for example "certificate required".
std::string alert_description(int description);

}  // namespace qz
