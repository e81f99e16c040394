// The suite's wolfSSL server.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include <memory>
#include <stdexcept>

#include "peer_server.hpp"

namespace qz::interop {
namespace {

std::string error_text(int code) {
  // The buffer has the size wolfSSL defines for its error texts.
  char text[WOLFSSL_MAX_ERROR_SZ] = "";
  wolfSSL_ERR_error_string_n(static_cast<unsigned long>(code), text, sizeof text);
  return text;
}

// Accepts any client certificate: the test only needs a server that insists on one.
int accept_any(int, WOLFSSL_X509_STORE_CTX*) { return 1; }

class WolfsslSession : public PeerSession {
 public:
  // The smart pointer frees the wolfSSL object but not the descriptor, which run_connection closes
  // afterwards.
  WolfsslSession(WOLFSSL_CTX* ctx, int fd) : ssl_(wolfSSL_new(ctx), wolfSSL_free) { wolfSSL_set_fd(ssl_.get(), fd); }

  bool handshake() override { return check(wolfSSL_accept(ssl_.get())); }
  long read(char* buffer, std::size_t size) override {
    const int n = wolfSSL_read(ssl_.get(), buffer, static_cast<int>(size));
    if (n > 0) return n;
    const int code = wolfSSL_get_error(ssl_.get(), n);
    // The client's close_notify is the one non-positive result that counts as a clean end;
    // everything else is recorded for error().
    if (code == WOLFSSL_ERROR_ZERO_RETURN) return 0;
    error_ = error_text(code);
    return -1;
  }
  bool write(const char* data, std::size_t size) override {
    // On a blocking socket a full write returns the whole size. Anything else goes to check(-1),
    // which can never equal WOLFSSL_SUCCESS and so stores the error and yields false.
    return wolfSSL_write(ssl_.get(), data, static_cast<int>(size)) == static_cast<int>(size) || check(-1);
  }
  // wolfSSL's KeyUpdate always asks the peer to update as well (update_requested).
  bool key_update(bool requested) override { return requested && check(wolfSSL_update_keys(ssl_.get())); }
  bool send_tickets(int count) override {
    // Each call sends one ticket, and the first failure stops the loop with its error stored.
    for (int i = 0; i < count; ++i)
      if (!check(wolfSSL_send_SessionTicket(ssl_.get()))) return false;
    return true;
  }
  bool close_notify() override {
    const int result = wolfSSL_shutdown(ssl_.get());
    // SHUTDOWN_NOT_DONE means that our close_notify is out but the client's has not arrived, which
    // is normal when the server finishes first.
    return result == WOLFSSL_SUCCESS || result == WOLFSSL_SHUTDOWN_NOT_DONE || check(result);
  }
  bool resumed() override { return wolfSSL_session_reused(ssl_.get()) == 1; }
  std::string version() override { return wolfSSL_version(ssl_.get()) == TLS1_3_VERSION ? "1.3" : "1.2"; }
  std::string error() override { return error_; }

 private:
  bool check(int result) {
    if (result == WOLFSSL_SUCCESS) return true;
    // The return value alone does not give the reason, so it is asked for at once, before another
    // call on this session can change it.
    error_ = error_text(wolfSSL_get_error(ssl_.get(), result));
    return false;
  }

  std::unique_ptr<WOLFSSL, decltype(&wolfSSL_free)> ssl_;
  std::string error_;
};

}  // namespace
}  // namespace qz::interop

int main(int argc, char** argv) {
  using namespace qz::interop;
  // The library is initialised once, before any context or connection thread exists.
  wolfSSL_Init();
  return run_peer_server(argc, argv, [](const PeerOptions& options) -> SessionFactory {
    // Each of these methods speaks a single version, so no minimum or maximum has to be set.
    std::shared_ptr<WOLFSSL_CTX> ctx(
        wolfSSL_CTX_new(options.version == 12 ? wolfTLSv1_2_server_method() : wolfTLSv1_3_server_method()),
        wolfSSL_CTX_free);
    if (wolfSSL_CTX_use_certificate_chain_file(ctx.get(), options.cert.c_str()) != WOLFSSL_SUCCESS ||
        wolfSSL_CTX_use_PrivateKey_file(ctx.get(), options.key.c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS)
      throw std::runtime_error("wolfSSL cannot load the credentials");
    // wolfSSL's group list is for TLS 1.3 only; under TLS 1.2 the ECDHE key size picks the curve.
    if (!options.group.empty()) {
      int group = options.group == "P-384" ? WOLFSSL_ECC_SECP384R1 : WOLFSSL_ECC_SECP256R1;
      // The key size is in bytes: 384 / 8 = 48 and 256 / 8 = 32.
      const word16 size = options.group == "P-384" ? 48 : 32;
      if ((options.version == 13 ? wolfSSL_CTX_set_groups(ctx.get(), &group, 1)
                                 : wolfSSL_CTX_SetTmpEC_DHE_Sz(ctx.get(), size)) != WOLFSSL_SUCCESS)
        throw std::runtime_error("wolfSSL cannot restrict the groups");
    }
    if (options.require_client_cert)
      wolfSSL_CTX_set_verify(ctx.get(), WOLFSSL_VERIFY_PEER | WOLFSSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
    // The factory and its copies in connection threads share ownership of the context, so it
    // outlives the sessions made from it.
    return [ctx](int fd) { return std::make_unique<WolfsslSession>(ctx.get(), fd); };
  });
}
