// The suite's GnuTLS server.
#include <gnutls/gnutls.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "peer_server.hpp"

namespace qz::interop {
namespace {

// GnuTLS reports failure as a negative code, so zero and positive results pass. The setup steps
// use this and throw, while a running session keeps its failure through ok().
void check(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(result));
}

// Blocking calls are repeated when a signal interrupted them, and on GNUTLS_E_AGAIN, which
// gnutls_record_recv also returns after it has processed a TLS 1.3 post-handshake message (a
// KeyUpdate) in blocking mode. The socket's receive timeout gives GNUTLS_E_AGAIN too: once that
// much time has passed, the call fails.
template <typename Call>
auto retried(Call call) {
  // The limit applies to GNUTLS_E_AGAIN alone: an interrupted call is repeated even after it. The
  // clock is read only once a call has returned, so a blocking call can overrun the 30 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto result = call();
    if (result != GNUTLS_E_INTERRUPTED && (result != GNUTLS_E_AGAIN || std::chrono::steady_clock::now() > end))
      return result;
  }
}

// What the sessions have in common. With one ticket key for them all, a ticket issued on one
// connection can be resumed on a later one. Sessions refer to the credentials here, so this must
// outlive them.
struct Shared {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_datum_t ticket_key{};
  std::string priority;
  bool require_client_cert = false;
  ~Shared() {
    gnutls_free(ticket_key.data);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

class GnutlsSession : public PeerSession {
 public:
  GnutlsSession(const Shared& shared, int fd) {
    check(gnutls_init(&session_, GNUTLS_SERVER), "init");
    check(gnutls_priority_set_direct(session_, shared.priority.c_str(), nullptr), "priority");
    check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, shared.credentials), "credentials");
    check(gnutls_session_ticket_enable_server(session_, &shared.ticket_key), "tickets");
    if (shared.require_client_cert) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
    // The session only borrows the descriptor: gnutls_deinit does not close it.
    gnutls_transport_set_int(session_, fd);
  }
  ~GnutlsSession() override { gnutls_deinit(session_); }

  bool handshake() override {
    const int result = retried([&] { return gnutls_handshake(session_); });
    // GnuTLS leaves the alert that tells the client why to the application.
    if (result < 0) gnutls_alert_send_appropriate(session_, result);
    return ok(result);
  }
  // Returns 0 at the client's close_notify. A connection that ends without one is an error in
  // GnuTLS and gives -1.
  long read(char* buffer, std::size_t size) override {
    const auto n = retried([&] { return gnutls_record_recv(session_, buffer, size); });
    if (n >= 0) return n;
    ok(static_cast<int>(n));
    return -1;
  }
  bool write(const char* data, std::size_t size) override {
    while (size > 0) {
      // One call sends at most one record, hence the loop: with records of 16384 bytes, 40000
      // bytes go out as 16384, 16384 and 7232. A repeated call passes the same pointer and size,
      // as GnuTLS requires.
      const auto n = retried([&] { return gnutls_record_send(session_, data, size); });
      // ok() takes 0 for success, so a send that made no progress is turned into an error code
      // first.
      if (n <= 0) return ok(n == 0 ? GNUTLS_E_PUSH_ERROR : static_cast<int>(n));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool key_update(bool requested) override {
    return ok(retried([&] { return gnutls_session_key_update(session_, requested ? GNUTLS_KU_PEER : 0); }));
  }
  bool send_tickets(int count) override {
    return ok(retried([&] { return gnutls_session_ticket_send(session_, static_cast<unsigned>(count), 0); }));
  }
  // GNUTLS_SHUT_WR sends close_notify without waiting for the client's, so the session can still
  // read afterwards.
  bool close_notify() override { return ok(retried([&] { return gnutls_bye(session_, GNUTLS_SHUT_WR); })); }
  bool resumed() override { return gnutls_session_is_resumed(session_) != 0; }
  // Two answers suffice because the priority string enables exactly one version.
  std::string version() override { return gnutls_protocol_get_version(session_) == GNUTLS_TLS1_3 ? "1.3" : "1.2"; }
  std::string error() override { return error_; }

 private:
  bool ok(int result) {
    if (result >= 0) return true;
    error_ = gnutls_strerror(result);
    return false;
  }

  gnutls_session_t session_ = nullptr;
  std::string error_;
};

}  // namespace
}  // namespace qz::interop

int main(int argc, char** argv) {
  using namespace qz::interop;
  return run_peer_server(argc, argv, [](const PeerOptions& options) -> SessionFactory {
    auto shared = std::make_shared<Shared>();
    check(gnutls_certificate_allocate_credentials(&shared->credentials), "credentials");
    check(gnutls_certificate_set_x509_key_file(shared->credentials, options.cert.c_str(), options.key.c_str(),
                                               GNUTLS_X509_FMT_PEM),
          "certificate");
    check(gnutls_session_ticket_key_generate(&shared->ticket_key), "ticket key");
    // Version 12 with group P-256 gives
    // "NORMAL:-VERS-ALL:+VERS-TLS1.2:-GROUP-ALL:+GROUP-SECP256R1". Without one of the two group
    // names, NORMAL's own groups stay.
    shared->priority = std::string("NORMAL:-VERS-ALL:+VERS-TLS") + (options.version == 12 ? "1.2" : "1.3");
    if (options.group == "P-256") shared->priority += ":-GROUP-ALL:+GROUP-SECP256R1";
    if (options.group == "P-384") shared->priority += ":-GROUP-ALL:+GROUP-SECP384R1";
    shared->require_client_cert = options.require_client_cert;
    // The factory holds its own reference to the shared state, which keeps the credentials and
    // ticket key alive after the setup function returns.
    return [shared](int fd) { return std::make_unique<GnutlsSession>(*shared, fd); };
  });
}
