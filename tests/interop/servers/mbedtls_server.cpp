// The suite's Mbed TLS server (2.28: TLS 1.2 only). Its random generator and ticket keys are shared
// by every session and are not thread-safe in this build, so connections are served one at a time.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>

#include <memory>
#include <stdexcept>

#include "peer_server.hpp"

namespace qz::interop {
namespace {

// The library writes a terminated, possibly shortened text into the fixed buffer, and the return
// converts it to a string before the buffer goes away.
std::string error_text(int code) {
  char text[256] = "";
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

// Suits only calls whose success is exactly 0. mbedtls_x509_crt_parse_file returns a positive
// count when some certificates in the file failed to parse, and that counts as a failure here too.
void check(int result, const char* what) {
  if (result != 0) throw std::runtime_error(std::string(what) + ": " + error_text(result));
}

// Accepts any client certificate: the test only needs a server that insists on one.
int accept_any(void*, mbedtls_x509_crt*, int, uint32_t* flags) {
  *flags = 0;
  // The library calls this for each certificate in the client's chain and rejects the chain on a
  // flag left set or a non-zero result, so both must be zero. A client that sends no certificate
  // never gets here and still fails under VERIFY_REQUIRED.
  return 0;
}

// Set by the ticket parse callback for the connection being served (one at a time).
bool ticket_accepted = false;

int parse_ticket(void* keys, mbedtls_ssl_session* session, unsigned char* ticket, size_t length) {
  const int result = mbedtls_ssl_ticket_parse(keys, session, ticket, length);
  // Records the outcome for resumed(). A ticket that does not parse leaves this false, and the
  // library goes on with a full handshake.
  ticket_accepted = result == 0;
  return result;
}

// These contexts point at one another: the configuration refers to the generator, chain, key,
// tickets and groups, and the generator to the entropy source. The object must therefore stay at
// one address and outlive its sessions.
struct Shared {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context random;
  mbedtls_x509_crt chain;
  mbedtls_pk_context key;
  mbedtls_ssl_ticket_context tickets;
  mbedtls_ssl_config config;
  // The library reads the curve list up to MBEDTLS_ECP_DP_NONE, so the second entry stays NONE as
  // the terminator.
  mbedtls_ecp_group_id groups[2] = {MBEDTLS_ECP_DP_NONE, MBEDTLS_ECP_DP_NONE};

  // Every context is initialised before anything can fail, so that the destructor may free them
  // all even when a check in main throws halfway through the setup.
  Shared() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    mbedtls_x509_crt_init(&chain);
    mbedtls_pk_init(&key);
    mbedtls_ssl_ticket_init(&tickets);
    mbedtls_ssl_config_init(&config);
  }
  ~Shared() {
    mbedtls_ssl_config_free(&config);
    mbedtls_ssl_ticket_free(&tickets);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&chain);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
  }
};

class MbedtlsSession : public PeerSession {
 public:
  // The session borrows the descriptor: run_connection closes it after the session is destroyed.
  // The library keeps the address of net_, so a session must not be moved.
  MbedtlsSession(const Shared& shared, int fd) : net_{fd} {
    mbedtls_ssl_init(&ssl_);
    check(mbedtls_ssl_setup(&ssl_, &shared.config), "setup");
    mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, nullptr);
    // The parse callback runs only when a client offers a ticket, so without this reset a full
    // handshake would report the previous connection's result.
    ticket_accepted = false;
  }
  ~MbedtlsSession() override { mbedtls_ssl_free(&ssl_); }

  bool handshake() override { return ok(mbedtls_ssl_handshake(&ssl_)); }
  long read(char* buffer, std::size_t size) override {
    for (;;) {
      const int n = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(buffer), size);
      if (n > 0) return n;
      if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
      if (n == MBEDTLS_ERR_SSL_WANT_READ) continue;
      // A result of 0 is a transport that ended without close_notify. It is recorded as a
      // connection reset, so that serve does not take a truncated stream for a clean end.
      ok(n == 0 ? MBEDTLS_ERR_NET_CONN_RESET : n);
      return -1;
    }
  }
  bool write(const char* data, std::size_t size) override {
    while (size > 0) {
      const int n = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data), size);
      if (n < 0) return ok(n);
      // One call may take only part of the data, at most one record's worth, so the loop advances
      // by what was accepted.
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool key_update(bool) override { return ok(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE); }
  bool send_tickets(int) override { return ok(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE); }
  bool close_notify() override { return ok(mbedtls_ssl_close_notify(&ssl_)); }
  // Mbed TLS 2.28 has no call that tells whether a handshake resumed: a ticket that the parse
  // callback accepted is what it resumes with (the server keeps no session cache).
  bool resumed() override { return ticket_accepted; }
  std::string version() override { return mbedtls_ssl_get_version(&ssl_) == std::string("TLSv1.2") ? "1.2" : "?"; }
  std::string error() override { return error_; }

 private:
  // Any non-zero result counts as a failure, so byte counts must be handled before calling this.
  bool ok(int result) {
    if (result == 0) return true;
    error_ = error_text(result);
    return false;
  }

  mbedtls_net_context net_;
  mbedtls_ssl_context ssl_;
  std::string error_;
};

}  // namespace
}  // namespace qz::interop

int main(int argc, char** argv) {
  using namespace qz::interop;
  return run_peer_server(
      argc, argv,
      [](const PeerOptions& options) -> SessionFactory {
        // The option defaults to 13, so this server has to be started with --version 1.2. A throw
        // in this lambda ends the program with status 2 before any port is printed.
        if (options.version != 12) throw std::runtime_error("Mbed TLS 2.28 serves TLS 1.2 only");
        auto shared = std::make_shared<Shared>();
        // Seeding comes before the ticket setup below, which draws its keys from this generator.
        check(mbedtls_ctr_drbg_seed(&shared->random, mbedtls_entropy_func, &shared->entropy, nullptr, 0), "seed");
        check(mbedtls_x509_crt_parse_file(&shared->chain, options.cert.c_str()), "certificates");
        check(mbedtls_pk_parse_keyfile(&shared->key, options.key.c_str(), nullptr), "key");
        auto* config = &shared->config;
        // The defaults fill in the version range and curve list, so they must precede the calls
        // that narrow them.
        check(mbedtls_ssl_config_defaults(config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              "defaults");
        mbedtls_ssl_conf_rng(config, mbedtls_ctr_drbg_random, &shared->random);
        mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        check(mbedtls_ssl_conf_own_cert(config, &shared->chain, &shared->key), "own certificate");
        check(mbedtls_ssl_ticket_setup(&shared->tickets, mbedtls_ctr_drbg_random, &shared->random,
                                       MBEDTLS_CIPHER_AES_256_GCM, 86400),
              "tickets");
        mbedtls_ssl_conf_session_tickets_cb(config, mbedtls_ssl_ticket_write, parse_ticket,
                                            &shared->tickets);
        if (!options.group.empty()) {
          // Any non-empty name other than P-384 selects P-256.
          shared->groups[0] = options.group == "P-384" ? MBEDTLS_ECP_DP_SECP384R1 : MBEDTLS_ECP_DP_SECP256R1;
          mbedtls_ssl_conf_curves(config, shared->groups);
        }
        if (options.require_client_cert) {
          // Any issuer will do; the list only has to be there for a certificate request.
          mbedtls_ssl_conf_ca_chain(config, &shared->chain, nullptr);
          mbedtls_ssl_conf_authmode(config, MBEDTLS_SSL_VERIFY_REQUIRED);
          mbedtls_ssl_conf_verify(config, accept_any, nullptr);
        }
        // The captured pointer keeps Shared alive for as long as the factory exists.
        return [shared](int fd) { return std::make_unique<MbedtlsSession>(*shared, fd); };
      },
      true);
}
