#include "tls/alert_flood.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "error.hpp"
#include "support/certs.hpp"
#include "support/scripted_server.hpp"
#include "support/tls_records.hpp"
#include "support/tls_client.hpp"

namespace qz {
namespace {

using test::text_of;
using test::TlsClient;

const std::string flood_error = "too many TLS alerts or renegotiation requests from the server";

// Reads until the client has gone, so that the server's end is the client's doing.
void wait_for_client(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

TEST(TlsAlertFlood, RefusesAServerThatKeepsSendingWarningsOrHelloRequestsInTheHandshake) {
  struct Case {
    const char* name;
    std::string flight;
    // Whether the server then ends its side; a flood is refused without it.
    bool fin;
    std::string error;
  };
  const int limit = AlertFlood::limit;
  using test::hello_requests;
  using test::interleaved_warnings;
  const Case cases[] = {
      {"warnings up to the limit", interleaved_warnings(limit), true, "tls handshake eof"},
      {"one warning more", interleaved_warnings(limit + 1), false, flood_error},
      {"HelloRequests up to the limit", hello_requests(limit), true, "tls handshake eof"},
      {"one HelloRequest more", hello_requests(limit + 1), false, flood_error},
      {"both together, one more than the limit", hello_requests(limit / 2 + 1) + interleaved_warnings(limit / 2),
       false, flood_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer server([&](int fd, int) { test::answer_client_hello(fd, c.flight, c.fin); });
    TlsClient client;
    const auto [stream, ec] = client.connect(server.port());
    EXPECT_EQ(text_of(ec), c.error);
  }
}

TEST(TlsAlertFlood, RefusesRenegotiationRequestsAfterTheHandshake) {
  // A TLS 1.2 server that asks for a new handshake again and again without waiting for an answer,
  // then sends its data, and its close_notify when it has kept within the limit.
  const auto credential = test::make_credential();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx.get(), credential.cert());
  SSL_CTX_use_PrivateKey(ctx.get(), credential.key());
  struct Case {
    int requests;
    std::string error;
  };
  const Case cases[] = {
      {AlertFlood::limit, "ok"},
      {AlertFlood::limit + 1, flood_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests);
    test::ScriptedServer server([&](int fd, int) {
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) != 1) return ERR_clear_error();
      // Each round sends a HelloRequest and returns; the client's refusals stay unread.
      for (int i = 0; i < c.requests; ++i)
        if (SSL_renegotiate(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1) return ERR_clear_error();
      const std::string data = "after the requests";
      if (SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) <= 0) return ERR_clear_error();
      if (c.error == "ok") SSL_shutdown(ssl.get());
      wait_for_client(fd);
      ERR_clear_error();
    });
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    const auto [data, read_error] = client.read_to_end(stream);
    EXPECT_EQ(text_of(read_error), c.error);
    // Data that arrived with the requests may be read before the refusal.
    if (c.error == "ok") {
      EXPECT_EQ(data, "after the requests");
    }
  }
}

}  // namespace
}  // namespace qz
