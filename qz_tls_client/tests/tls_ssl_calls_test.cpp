#include "tls/ssl_calls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.hpp"
#include "support/certs.hpp"
#include "support/socket_pair.hpp"
#include "tls/hold_until_flush_bio.hpp"

namespace qz {
namespace {

// The program's side of a TLS connection (SslCalls over the record-holding BIO) at the near end of
// a socket pair, and a TLS 1.3 server of OpenSSL's own at the far end, driven in turn by the test.
class Peers {
 public:
  Peers() {
    static const test::Credential credential = test::make_credential();
    SSL_CTX_use_certificate(server_context_.get(), credential.cert());
    SSL_CTX_use_PrivateKey(server_context_.get(), credential.key());
    server_.reset(SSL_new(server_context_.get()));
    SSL_set_fd(server_.get(), sockets_.far());
    SslPtr client(SSL_new(client_context_.get()));
    BioPtr bio = HoldUntilFlushBio::make(sockets_.near());
    SSL_set_bio(client.get(), bio.get(), bio.get());
    (void)bio.release();
    SSL_set_connect_state(client.get());
    calls.adopt(std::move(client));
  }

  SslCalls calls;
  test::SocketPair& sockets() { return sockets_; }
  SSL* server() { return server_.get(); }
  BIO* client_bio() { return SSL_get_wbio(calls.ssl()); }

  // Runs both sides of the handshake in turn; the client's result.
  std::error_code handshake() {
    bool client_done = false;
    bool server_done = false;
    for (int step = 0; step < 100 && !(client_done && server_done); ++step) {
      if (!client_done) {
        const Attempt attempt = calls.connect_once();
        if (attempt.ec) return attempt.ec;
        client_done = attempt.wait == Wait::none;
      }
      if (!server_done) server_done = SSL_accept(server_.get()) == 1;
    }
    if (!(client_done && server_done)) ADD_FAILURE() << "the handshake does not end";
    return {};
  }

  // Everything the server can read now; `ended` when it has read the client's close_notify.
  std::string server_reads(bool* ended = nullptr) {
    std::string data;
    char buffer[16384];
    std::size_t n = 0;
    while (SSL_read_ex(server_.get(), buffer, sizeof buffer, &n) == 1) data.append(buffer, n);
    if (ended) *ended = SSL_get_error(server_.get(), 0) == SSL_ERROR_ZERO_RETURN;
    return data;
  }

 private:
  test::SocketPair sockets_;
  ContextPtr client_context_{SSL_CTX_new(TLS_client_method())};
  ContextPtr server_context_{SSL_CTX_new(TLS_server_method())};
  SslPtr server_;
};

void send_raw(int fd, std::string_view bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }

// A close_notify alert in the clear, as a server sends it before the handshake has keys: level
// warning, description close_notify (RFC 8446 section 6).
constexpr std::string_view plain_close_notify("\x15\x03\x03\x00\x02\x01\x00", 7);

TEST(TlsSslCalls, ReportsHowTheHandshakeEnds) {
  struct Case {
    const char* name;
    std::function<void(Peers&)> server;  // empty: it completes the handshake
    bool before_the_hello;               // what the server does comes before the ClientHello
    std::error_code result;
  };
  const Case cases[] = {
      {"completed", {}, false, {}},
      {"the server ends TCP", [](Peers& p) { ::shutdown(p.sockets().far(), SHUT_WR); }, false,
       make_error_code(errc::tls_handshake_eof)},
      {"the server's close_notify", [](Peers& p) { send_raw(p.sockets().far(), plain_close_notify); }, false,
       make_error_code(errc::tls_handshake_alert)},
      // The ClientHello meets a socket whose peer has gone: the system's error, not a SIGPIPE.
      {"the server has gone", [](Peers& p) { p.sockets().close_far(); }, true,
       std::error_code(EPIPE, std::system_category())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers p;
    std::error_code result;
    if (!c.server) {
      result = p.handshake();
    } else {
      if (c.before_the_hello) c.server(p);
      Attempt attempt = p.calls.connect_once();
      if (!c.before_the_hello) {
        // OpenSSL has flushed the ClientHello and waits for the answer.
        EXPECT_EQ(attempt.wait, Wait::read);
        c.server(p);
        attempt = p.calls.connect_once();
      }
      EXPECT_EQ(attempt.wait, Wait::none);
      result = attempt.ec;
    }
    EXPECT_EQ(result, c.result) << describe(result);
    EXPECT_EQ(p.calls.broken(), c.result);
  }
}

// What a read meets after the handshake, through SSL_peek and SSL_read alike: the peek leaves the
// bytes for the read.
TEST(TlsSslCalls, ReportsWhatAReadMeets) {
  struct Case {
    const char* name;
    bool client_close_notify_first;
    std::function<void(Peers&)> server;
    std::string data;
    Wait wait;
    std::error_code ec;
    bool read_ended;
  };
  const auto tcp_end = [](Peers& p) { ::shutdown(p.sockets().far(), SHUT_WR); };
  const Case cases[] = {
      {"nothing yet", false, [](Peers&) {}, "", Wait::read, {}, false},
      {"data", false, [](Peers& p) { SSL_write(p.server(), "ping", 4); }, "ping", Wait::none, {}, false},
      {"the server's close_notify", false, [](Peers& p) { SSL_shutdown(p.server()); }, "", Wait::none, {}, true},
      {"a TCP end", false, tcp_end, "", Wait::none, make_error_code(errc::unexpected_eof), false},
      // How most servers close once they have the client's close_notify.
      {"a TCP end after the client's close_notify", true, tcp_end, "", Wait::none, {}, true},
      {"a record cut by the TCP end after the client's close_notify", true,
       [](Peers& p) {
         send_raw(p.sockets().far(), "\x17\x03\x03");
         ::shutdown(p.sockets().far(), SHUT_WR);
       },
       "", Wait::none, make_error_code(errc::unexpected_eof), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers p;
    ASSERT_EQ(p.handshake(), std::error_code{});
    if (c.client_close_notify_first) {
      const Attempt shut = p.calls.shutdown_once();
      EXPECT_EQ(shut.wait, Wait::none);
      EXPECT_TRUE(p.calls.close_notify_sent());
      EXPECT_EQ(BIO_flush(p.client_bio()), 1);
    }
    c.server(p);
    for (const bool peek : {true, false}) {
      SCOPED_TRACE(peek ? "peek" : "read");
      char buffer[64];
      const Attempt attempt = peek ? p.calls.peek_once(asio::buffer(buffer)) : p.calls.read_once(asio::buffer(buffer));
      EXPECT_EQ(std::string(buffer, attempt.bytes), c.data);
      EXPECT_EQ(attempt.wait, c.wait);
      EXPECT_EQ(attempt.ec, c.ec) << describe(attempt.ec);
      EXPECT_EQ(p.calls.read_ended(), c.read_ended);
      EXPECT_EQ(p.calls.broken(), c.ec);
    }
  }
}

// Writes against a socket that the server empties only when the client has to wait: each
// SSL_ERROR_WANT_WRITE from the BIO's retry is a wait for the socket, after which the same write
// goes on, and the server reads every byte in order, then the close_notify, which is held like any
// record until the flush.
TEST(TlsSslCalls, WritesThroughAFullSocket) {
  Peers p;
  ASSERT_EQ(p.handshake(), std::error_code{});
  std::string sent;
  std::string received;
  int waits = 0;
  for (std::size_t i = 0; sent.size() < (1u << 20); ++i) {
    const std::string chunk(16384, static_cast<char>('a' + i % 26));
    Attempt attempt;
    for (int tries = 0; (attempt = p.calls.write_once(asio::buffer(chunk))).wait != Wait::none; ++tries) {
      ASSERT_EQ(attempt.wait, Wait::write);
      ASSERT_LT(tries, 100);
      ++waits;
      received += p.server_reads();
    }
    ASSERT_EQ(attempt.ec, std::error_code{});
    ASSERT_EQ(attempt.bytes, chunk.size());
    sent += chunk;
  }
  EXPECT_GT(waits, 0);
  Attempt shut;
  for (int tries = 0; (shut = p.calls.shutdown_once()).wait == Wait::write && tries < 100; ++tries)
    received += p.server_reads();
  EXPECT_EQ(shut.ec, std::error_code{});
  EXPECT_TRUE(p.calls.close_notify_sent());
  EXPECT_GT(BIO_wpending(p.client_bio()), 0);
  for (int tries = 0; BIO_flush(p.client_bio()) != 1; ++tries) {
    ASSERT_TRUE(BIO_should_retry(p.client_bio()));
    ASSERT_LT(tries, 100);
    received += p.server_reads();
  }
  bool ended = false;
  received += p.server_reads(&ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace qz
