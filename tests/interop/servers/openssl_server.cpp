// The suite's OpenSSL server.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "peer_server.hpp"

namespace qz::interop {
namespace {

std::string last_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "";
  char text[256] = "";
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Accepts any client certificate: the test only needs a server that insists on one.
int accept_any(int, X509_STORE_CTX*) { return 1; }

class OpensslSession : public PeerSession {
 public:
  OpensslSession(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx), SSL_free) { SSL_set_fd(ssl_.get(), fd); }

  bool handshake() override { return check(SSL_accept(ssl_.get())); }
  long read(char* buffer, std::size_t size) override {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    if (n > 0) return n;
    return SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN ? 0 : fail(n);
  }
  bool write(const char* data, std::size_t size) override {
    ERR_clear_error();
    // Blocking: SSL_write returns only once all of it is written.
    const int n = SSL_write(ssl_.get(), data, static_cast<int>(size));
    return n == static_cast<int>(size) || (fail(n), false);
  }
  bool key_update(bool requested) override {
    // Sent with the next record the server writes (OpenSSL queues it).
    return check(SSL_key_update(ssl_.get(), requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED));
  }
  bool send_tickets(int count) override {
    // The tickets OpenSSL sends at the end of the handshake are set on the context; these are more.
    for (int i = 0; i < count; ++i)
      if (!check(SSL_new_session_ticket(ssl_.get()))) return false;
    return check(SSL_do_handshake(ssl_.get()));
  }
  bool close_notify() override {
    ERR_clear_error();
    return SSL_shutdown(ssl_.get()) >= 0 || (fail(-1), false);
  }
  bool resumed() override { return SSL_session_reused(ssl_.get()) == 1; }
  std::string version() override { return SSL_version(ssl_.get()) == TLS1_3_VERSION ? "1.3" : "1.2"; }
  std::string error() override { return error_; }

 private:
  // The calls that go through here fail at most once per connection, so no stale error precedes them.
  bool check(int result) {
    if (result == 1) return true;
    fail(result);
    return false;
  }
  long fail(int result) {
    const int code = SSL_get_error(ssl_.get(), result);
    const int error = errno;
    error_ = last_error();
    if (error_.empty() && code == SSL_ERROR_SYSCALL) error_ = std::strerror(error);
    if (error_.empty()) error_ = "SSL error " + std::to_string(code);
    return -1;
  }

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  std::string error_;
};

}  // namespace
}  // namespace qz::interop

int main(int argc, char** argv) {
  using namespace qz::interop;
  return run_peer_server(argc, argv, [](const PeerOptions& options) -> SessionFactory {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    const int version = options.version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("credentials: " + last_error());
    if (!options.group.empty() && SSL_CTX_set1_groups_list(ctx.get(), options.group.c_str()) != 1)
      throw std::runtime_error("groups: " + last_error());
    if (options.require_client_cert)
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
    // A server-side session id context lets sessions resume across connections.
    SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>("interop"), 7);
    return [ctx](int fd) { return std::make_unique<OpensslSession>(ctx.get(), fd); };
  });
}
