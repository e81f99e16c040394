#include "tls/alert_log.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "failure.hpp"
#include "log.hpp"

namespace qz {
namespace {

// OpenSSL 3.0's SSL_alert_desc_string_long names every alert of RFC 8446 section 6 but these
// three, for which it gives "unknown".
std::string_view missing_name(int description) {
  switch (description) {
    case 86: return "inappropriate fallback";
    case 109: return "missing extension";
    case 116: return "certificate required";
    default: return {};
  }
}

// Whether the alert being sent is OpenSSL's answer to a TCP end without close_notify. OpenSSL 3.0
// answers that with a fatal decode_error alert (ssl3_read_n), into a connection the server has
// already left, after putting SSL_R_UNEXPECTED_EOF_WHILE_READING on the error queue. The line would
// name a decoding fault that never happened; the connection's own Error line reports the end.
bool ended_by_peer() {
  const unsigned long error = ERR_peek_last_error();
  return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// What a connection has seen of the alerts that fall under the bound, kept as the value of its
// extra-data slot: their number times two, plus one once a fatal one was left out. OpenSSL hands
// that value to report_left_out when it frees the connection (SSL_free, through
// CRYPTO_free_ex_data), which is where the connection ends: its set-up has failed, or its relay
// has ended and the stream that owned it goes. Connections of other contexts have no value there.
void report_left_out(void*, void* seen, CRYPTO_EX_DATA*, int, long, void*) {
  const auto value = reinterpret_cast<std::uintptr_t>(seen);
  const auto n = value >> 1;
  if (n <= logged_warnings) return;
  if (value & 1)
    QZ_ERROR("{}", left_out_alerts_line(n - logged_warnings));
  else
    QZ_WARN("{}", left_out_alerts_line(n - logged_warnings));
}

int ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, report_left_out);
  return index;
}

// Counts one more alert under the bound: whether it is one of those logged.
bool counts_as_logged(const SSL* ssl, bool fatal) {
  // The info callback is given the connection as const; its extra data is the program's own.
  SSL* const connection = const_cast<SSL*>(ssl);
  auto value = reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(connection, ssl_index())) + 2;
  const bool logged = (value >> 1) <= logged_warnings;
  if (!logged && fatal) value |= 1;
  SSL_set_ex_data(connection, ssl_index(), reinterpret_cast<void*>(value));
  return logged;
}

// OpenSSL calls this with SSL_CB_READ_ALERT for an alert it has received and SSL_CB_WRITE_ALERT
// once it has written one; `value` holds the alert level in its high byte and the description in
// its low byte (SSL_CTX_set_info_callback(3)). It runs on the thread that drives the connection.
void on_info(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_ALERT) == 0) return;
  const int description = value & 0xff;
  if (description == SSL3_AD_CLOSE_NOTIFY) return;
  if ((where & SSL_CB_WRITE) && ended_by_peer()) return;
  const bool fatal = (value >> 8) == SSL3_AL_FATAL;
  // A fatal alert ends the connection, so there is one at most, and it is always logged; except
  // user_canceled, which OpenSSL ignores under TLS 1.3 whatever its level (ssl3_read_bytes), so
  // that a server may send it as often as a warning.
  const bool bounded = !fatal || description == SSL_AD_USER_CANCELLED;
  if (bounded && !counts_as_logged(ssl, fatal)) return;
  const char* direction = (where & SSL_CB_READ) ? "received" : "sent";
  const std::string name = alert_description(description);
  const char* level = SSL_alert_type_string_long(value);
  if (fatal)
    QZ_ERROR("{}", tls_alert_line(direction, name, level));
  else
    QZ_WARN("{}", tls_alert_line(direction, name, level));
}

}  // namespace

void log_tls_alerts(SSL_CTX* ctx) {
  // The index is claimed before any connection exists, so no handshake races for it.
  ssl_index();
  SSL_CTX_set_info_callback(ctx, on_info);
}

std::string alert_description(int description) {
  std::string name = SSL_alert_desc_string_long(description);
  if (name == "unknown") {
    const auto missing = missing_name(description);
    return missing.empty() ? "unknown alert " + std::to_string(description) : std::string(missing);
  }
  // OpenSSL writes this one alone with its underscore ("unexpected_message").
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

}  // namespace qz
