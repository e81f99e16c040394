/*
 * Runs the server side of TLS sessions with GnuTLS on descriptors that the caller keeps and
 * closes. The constructor loads the certificate and makes one ticket key; each serve call builds
 * its own session from them, shakes hands, echoes and closes. Setup failures in the constructor
 * throw, while a failure up to the handshake makes serve return nothing.
 */
#include "support/gnutls_echo.hpp"

#include <memory>
#include <stdexcept>

namespace qz::test {
namespace {

void check(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(result));
}

// Points into `text` without copying, so the string must outlive the datum.
gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned int>(text.size())};
}

// A blocking call that the ScriptedServer's ten-second receive limit may end with GNUTLS_E_AGAIN:
// that is the end, only an interrupted call is repeated.
template <typename Call>
auto retried(Call call) {
  for (;;) {
    const auto result = call();
    if (result != GNUTLS_E_INTERRUPTED) return result;
  }
}

}  // namespace

GnutlsEcho::GnutlsEcho(const std::string& cert_pem, const std::string& key_pem, std::string priority)
    : priority_(std::move(priority)) {
  check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
  const gnutls_datum_t cert = datum(cert_pem), key = datum(key_pem);
  try {
    check(gnutls_certificate_set_x509_key_mem(credentials_, &cert, &key, GNUTLS_X509_FMT_PEM), "certificate");
    check(gnutls_session_ticket_key_generate(&ticket_key_), "ticket key");
  } catch (...) {
    // The destructor does not run when the constructor throws, so the credentials are freed here.
    gnutls_certificate_free_credentials(credentials_);
    throw;
  }
}

GnutlsEcho::~GnutlsEcho() {
  gnutls_free(ticket_key_.data);
  gnutls_certificate_free_credentials(credentials_);
}

std::optional<bool> GnutlsEcho::serve(int fd, const std::function<void(gnutls_session_t)>& first) const {
  gnutls_session_t raw = nullptr;
  if (gnutls_init(&raw, GNUTLS_SERVER) < 0) return std::nullopt;
  // Every return below releases the session through this pointer.
  const std::unique_ptr<gnutls_session_int, decltype(&gnutls_deinit)> session(raw, gnutls_deinit);
  if (gnutls_priority_set_direct(raw, priority_.c_str(), nullptr) < 0 ||
      gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials_) < 0 ||
      gnutls_session_ticket_enable_server(raw, &ticket_key_) < 0)
    return std::nullopt;
  gnutls_transport_set_int(raw, fd);
  if (retried([&] { return gnutls_handshake(raw); }) < 0) return std::nullopt;
  const bool resumed = gnutls_session_is_resumed(raw) != 0;
  if (first) first(raw);

  char buffer[4096];
  for (;;) {
    const auto n = retried([&] { return gnutls_record_recv(raw, buffer, sizeof buffer); });
    // Zero is the client's close_notify, a negative value an error; both go on to the bye.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      // A send may take only part of the data, so `at` advances by what was taken.
      const auto sent = retried([&] { return gnutls_record_send(raw, buffer + at, static_cast<std::size_t>(n - at)); });
      if (sent <= 0) return resumed;
      at += sent;
    }
  }
  (void)retried([&] { return gnutls_bye(raw, GNUTLS_SHUT_WR); });
  return resumed;
}

}  // namespace qz::test
