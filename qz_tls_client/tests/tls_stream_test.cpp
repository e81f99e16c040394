#include "tls/stream.hpp"

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "error.hpp"
#include "support/certs.hpp"
#include "support/scripted_server.hpp"
#include "support/tls_server.hpp"
#include "tls/session_store.hpp"
#include "support/tls_client.hpp"

namespace qz {
namespace {

using test::Behaviour;
using test::KeyKind;
using test::serving;
using test::text_of;
using test::TlsClient;
using test::TlsServer;
using test::TlsServerOptions;

// GCC 12 with the sanitizers inlines asio's frame allocator into this coroutine and then takes its
// class-specific operator delete for a mismatch with ::operator new (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Waits until the socket has bytes to read, reading none of them.
asio::awaitable<std::error_code> readable(TlsStream& stream) {
  co_await stream.socket().async_wait(asio::socket_base::wait_read, asio::use_awaitable);
  co_return std::error_code{};
}
#pragma GCC diagnostic pop

TEST(TlsStream, CarriesDataBothWays) {
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsServer server(serving(test::make_credential(), Behaviour::echo, version));
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(text_of(client.write(stream, big)), "ok");
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    const auto [echoed, read_error] = client.read_to_end(stream);
    EXPECT_EQ(text_of(read_error), "ok");
    EXPECT_TRUE(echoed == big) << echoed.size();
    // The end stays the end.
    EXPECT_EQ(client.read_some(stream), std::tuple(std::string(), std::error_code{}));
    const auto report = server.next_report();
    EXPECT_TRUE(report.received == big);
    EXPECT_TRUE(report.close_notify_received);
  }
}

TEST(TlsStream, ReadsAfterItsOwnHalfClose) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsServer server(serving(test::make_credential(), Behaviour::reply_at_end, version));
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(text_of(client.write(stream, "request")), "ok");
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    // The server answers only after the client's close_notify.
    EXPECT_EQ(client.read_to_end(stream), std::tuple(std::string("request"), std::error_code{}));
    EXPECT_TRUE(server.next_report().close_notify_received);
  }
}

TEST(TlsStream, WritesAfterTheServersCloseNotify) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsServer server(serving(test::make_credential(), Behaviour::greet_then_close_notify, version));
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(client.read_to_end(stream), std::tuple(std::string("hello from server"), std::error_code{}));
    EXPECT_EQ(text_of(client.write(stream, "more")), "ok");
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    const auto report = server.next_report();
    EXPECT_EQ(report.received, "more");
    EXPECT_TRUE(report.close_notify_received);
  }
}

TEST(TlsStream, ReportsATruncatedStream) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsServer server(serving(test::make_credential(), Behaviour::greet_then_drop, version));
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    const auto [data, read_error] = client.read_to_end(stream);
    EXPECT_EQ(data, "hello from server");
    EXPECT_EQ(read_error, make_error_code(errc::unexpected_eof));
    EXPECT_EQ(client.read_some(stream), std::tuple(std::string(), make_error_code(errc::unexpected_eof)));
    // No close_notify after a fatal error, but the TCP half-close still happens.
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    const auto report = server.next_report();
    EXPECT_FALSE(report.close_notify_received);
  }
}

TEST(TlsStream, ReadAfterHandshakeTakesInTheServersFirstRecords) {
  struct Case {
    const char* what;
    int version;
    bool require_client_cert;
    std::string result;
    std::size_t fewest_sessions, most_sessions;  // stored afterwards
  };
  const Case cases[] = {
      // The server sends its two tickets one after the other: the second may still be on its way.
      {"TLS 1.3: tickets", TLS1_3_VERSION, false, "ok", 1, 2},
      {"TLS 1.3: client certificate required", TLS1_3_VERSION, true, "tlsv13 alert certificate required", 0, 0},
      {"TLS 1.2: the session of the handshake, nothing read", TLS1_2_VERSION, false, "ok", 1, 1},
  };
  const auto credential = test::make_credential();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = serving(credential, Behaviour::echo, c.version);
    options.require_client_cert = c.require_client_cert;
    TlsServer server(options);
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(text_of(client.run(stream.read_after_handshake())), c.result);
    const auto offered = test::offered_sessions(client.config()->sessions());
    EXPECT_GE(offered, c.fewest_sessions);
    EXPECT_LE(offered, c.most_sessions);
    if (c.result == "ok") {
      // Nothing of the server's is lost or disturbed.
      EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
      EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
    }
  }
}

TEST(TlsStream, ReadAfterHandshakeWaitsForTheRestOfARecord) {
  // A TLS 1.3 server whose tickets reach the client in two TCP segments, the second a moment later.
  const auto credential = test::make_credential();
  test::ScriptedServer server([&](int fd, int) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), credential.cert());
    SSL_CTX_use_PrivateKey(ctx.get(), credential.key());
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // The server writes into memory and the handler decides when the bytes go out.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    const auto send_out = [&](std::size_t limit) {
      char buffer[16384];
      const int n = BIO_read(out, buffer, static_cast<int>(std::min(limit, sizeof buffer)));
      if (n > 0) (void)::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    };
    int accepted;
    while ((accepted = SSL_accept(ssl.get())) != 1) {
      if (SSL_get_error(ssl.get(), accepted) != SSL_ERROR_WANT_READ) return;
      while (BIO_pending(out) > 0) send_out(16384);
      char buffer[16384];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      BIO_write(in, buffer, static_cast<int>(n));
    }
    // The handshake is complete on both sides; what is left to send is the ticket flight.
    send_out(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (BIO_pending(out) > 0) send_out(16384);
    char rest[256];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
  });
  TlsClient client;
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  EXPECT_EQ(text_of(client.run(stream.read_after_handshake())), "ok");
  EXPECT_EQ(test::offered_sessions(client.config()->sessions()), 2u);
}

// Once the client's close_notify is out, a server's TCP end between records is the end of its
// data, and the client's own close_notify and FIN meeting a server that has already closed are no
// error. A record cut short by the end is still a truncation.
TEST(TlsStream, EndsAfterTheClientsCloseNotify) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::error_code read_error;
  };
  const Case cases[] = {
      {"TCP end after the client's close_notify", Behaviour::echo_then_close, {}},
      {"record cut by the TCP end", Behaviour::echo_then_cut_record, make_error_code(errc::unexpected_eof)},
  };
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + std::string(version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2"));
      TlsServer server(serving(test::make_credential(), c.behaviour, version));
      TlsClient client;
      auto [stream, ec] = client.connect(server.port());
      ASSERT_EQ(text_of(ec), "ok");
      EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
      EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
      EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
      EXPECT_EQ(client.read_to_end(stream), std::tuple(std::string(), c.read_error));
      EXPECT_TRUE(server.next_report().close_notify_received);
    }
  }
}

TEST(TlsStream, ShutdownAfterTheServerClosedIsNoError) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsServer server(serving(test::make_credential(), Behaviour::answer_then_close, version));
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(text_of(client.write(stream, "request")), "ok");
    EXPECT_EQ(client.read_to_end(stream), std::tuple(std::string("request"), std::error_code{}));
    // The server's socket is closed once its report is out: the close_notify draws a reset.
    EXPECT_EQ(server.next_report().received, "request");
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
  }
}

// Looking ahead takes nothing away: it tells whether the next read has data, and that read still
// returns every byte.
TEST(TlsStream, PeekLooksAheadWithoutTakingData) {
  // TLS 1.2: no session tickets follow the handshake, so nothing is on its way.
  TlsServer server(serving(test::make_credential(), Behaviour::echo, TLS1_2_VERSION));
  TlsClient client;
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  EXPECT_EQ(stream.peek(true), TlsStream::Next::wait);
  EXPECT_EQ(stream.peek(false), TlsStream::Next::unknown);
  EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
  EXPECT_EQ(text_of(client.run(readable(stream))), "ok");
  EXPECT_EQ(stream.peek(true), TlsStream::Next::data);
  EXPECT_EQ(stream.peek(false), TlsStream::Next::data);
  EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
  EXPECT_EQ(stream.peek(true), TlsStream::Next::wait);
}

TEST(TlsStream, TryReadDoesNotWait) {
  TlsServer server(serving(test::make_credential(), Behaviour::echo));
  TlsClient client;
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  char buffer[64];
  EXPECT_EQ(std::get<0>(stream.try_read(asio::buffer(buffer))), asio::error::would_block);
  EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
  EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
  EXPECT_EQ(std::get<0>(stream.try_read(asio::buffer(buffer))), asio::error::would_block);
}

}  // namespace
}  // namespace qz
