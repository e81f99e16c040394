#include "tls/stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

TEST(TlsStream, CarriesDataBothWays) {
  std::string big(200000, '\0');
  // Without the second term the pattern would repeat every 256 bytes and hide a block that was
  // lost or moved. At i = 251 the sum is 1757 + 1 = 1758, stored as the byte 222.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsServer server(serving(test::make_credential(), Behaviour::echo, version));
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    // A TLS record carries at most 16384 bytes, so 200000 bytes need at least 13 records, and
    // reading them back through the 8192-byte buffer takes at least 25 reads.
    EXPECT_EQ(text_of(client.write(stream, big)), "ok");
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    const auto [echoed, read_error] = client.read_to_end(stream);
    EXPECT_EQ(text_of(read_error), "ok");
    // Compared as a truth value so that a failure prints the size and not 200000 bytes of data.
    EXPECT_TRUE(echoed == big) << echoed.size();
    // The end stays the end.
    EXPECT_EQ(client.read_some(stream), std::tuple(std::string(), std::error_code{}));
    const auto report = server.next_report();
    EXPECT_TRUE(report.received == big);
    EXPECT_TRUE(report.close_notify_received);
  }
}

// Shows that shutdown_send closes one direction only: the answer still arrives after it.
TEST(TlsStream, ReadsAfterItsOwnHalfClose) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    // With this behaviour the server holds its reply back until the client's data has ended, so a
    // shutdown_send that sent no close_notify would leave the read waiting until run gives up.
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

// The mirror image of the test before: the server's end of data must not stop the client from
// writing.
TEST(TlsStream, WritesAfterTheServersCloseNotify) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsServer server(serving(test::make_credential(), Behaviour::greet_then_close_notify, version));
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    // Reading to the end first makes sure the client has seen the close_notify before it writes.
    EXPECT_EQ(client.read_to_end(stream), std::tuple(std::string("hello from server"), std::error_code{}));
    EXPECT_EQ(text_of(client.write(stream, "more")), "ok");
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    const auto report = server.next_report();
    EXPECT_EQ(report.received, "more");
    EXPECT_TRUE(report.close_notify_received);
  }
}

// A TCP end without close_notify could be a cut connection, so it must not look like the orderly
// end. The data received before it is still delivered.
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
    // The error stays: a later read gives it again instead of waiting or reporting an orderly end.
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

// The server's end of one connection, run by a test's ScriptedServer handler: a TLS server that
// writes into memory, so that the handler decides which of its bytes go out in which send.
class MemoryTlsServer {
 public:
  MemoryTlsServer(int fd, const test::Credential& credential, int max_version)
      : fd_(fd), ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), ssl_(nullptr, SSL_free) {
    SSL_CTX_use_certificate(ctx_.get(), credential.cert());
    SSL_CTX_use_PrivateKey(ctx_.get(), credential.key());
    SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_bio(ssl_.get(), in_, out_);
  }

  // Runs the handshake; false when it fails.
  bool handshake() {
    int accepted;
    while ((accepted = SSL_accept(ssl_.get())) != 1) {
      if (SSL_get_error(ssl_.get(), accepted) != SSL_ERROR_WANT_READ) return false;
      send_out();
      if (!receive()) return false;
    }
    return true;
  }
  // Sends what the server has written (under TLS 1.2 the end of its handshake), then receives
  // until a record of application data has arrived; empty at the client's end.
  std::string read() {
    send_out();
    char buffer[256];
    std::size_t n = 0;
    while (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &n) != 1)
      if (SSL_get_error(ssl_.get(), 0) != SSL_ERROR_WANT_READ || !receive()) return {};
    return std::string(buffer, n);
  }
  // One record of application data, kept in memory until send_out.
  void write(std::string_view data) { SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())); }
  // Sends at most `limit` bytes of what the server has written, in one send.
  void send_out(std::size_t limit = SIZE_MAX) {
    std::string bytes(std::min<std::size_t>(limit, BIO_pending(out_)), '\0');
    const int n = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) (void)::send(fd_, bytes.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
  }
  // Receives until the client ends its connection.
  void drain() {
    while (receive()) {
    }
  }

 private:
  bool receive() {
    char buffer[16384];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    BIO_write(in_, buffer, static_cast<int>(n));
    return true;
  }

  int fd_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  BIO* in_ = BIO_new(BIO_s_mem());  // owned by ssl_
  BIO* out_ = BIO_new(BIO_s_mem());
};

TEST(TlsStream, ReadAfterHandshakeWaitsForTheRestOfARecord) {
  // A TLS 1.3 server whose tickets reach the client in two TCP segments, the second a moment later.
  const auto credential = test::make_credential();
  test::ScriptedServer server([&](int fd, int) {
    MemoryTlsServer tls(fd, credential, TLS1_3_VERSION);
    if (!tls.handshake()) return;
    // The handshake is complete on both sides; what is left to send is the ticket flight.
    tls.send_out(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tls.send_out();
    tls.drain();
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
  // The rows differ only in where the TCP end falls: between two records, or inside one.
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
      // The echo is read before the close, so the last read has no data left to return and its
      // result is about the ending alone.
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
    // The peer is gone, so sending may fail at the socket. The data of both sides is already
    // complete, and shutdown_send must still succeed.
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
  }
}

// Each read tells what the next one finds: decrypted data left over, a record decrypted ahead
// (after a read that filled its buffer, or one after which OpenSSL holds a further record), or a
// socket that has run dry. Looking ahead takes nothing away: the reads still return every byte.
TEST(TlsStream, ReadTellsWhatTheNextReadFinds) {
  // Each batch of records leaves in one send once the client asks for it. TLS 1.2: no session
  // tickets follow the handshake.
  const std::vector<std::vector<std::string>> batches = {{"first", "second"}, {"third", "fourth"}, {"fifth"}};
  const auto credential = test::make_credential();
  test::ScriptedServer server([&](int fd, int) {
    MemoryTlsServer tls(fd, credential, TLS1_2_VERSION);
    if (!tls.handshake()) return;
    for (const auto& batch : batches) {
      if (tls.read().empty()) return;
      for (const auto& record : batch) tls.write(record);
      tls.send_out();
    }
    tls.drain();
  });
  using Next = TlsStream::Next;
  struct Step {
    std::size_t room;
    std::string data;
    Next next;
  };
  const std::vector<std::vector<Step>> steps = {
      // The buffer is full: the next record is decrypted ahead.
      {{5, "first", Next::data}, {16, "second", Next::dry}},
      // A short read after which OpenSSL holds the next record looks ahead too; what a read leaves
      // of a record is at hand.
      {{16, "third", Next::data}, {2, "fo", Next::data}, {16, "urth", Next::dry}},
      // A full buffer and nothing more on the socket: the look ahead meets an empty socket.
      {{5, "fifth", Next::dry}},
  };
  TlsClient client;
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  for (const auto& batch : steps) {
    ASSERT_EQ(text_of(client.write(stream, "go")), "ok");
    ASSERT_EQ(text_of(client.run(stream.wait_readable())), "ok");
    for (const auto& step : batch) {
      SCOPED_TRACE(step.data);
      std::string buffer(step.room, '\0');
      const auto [read_error, n, next] = stream.try_read(asio::buffer(buffer));
      EXPECT_EQ(text_of(read_error), "ok");
      EXPECT_EQ(buffer.substr(0, n), step.data);
      EXPECT_EQ(next, step.next);
    }
    // After `dry` the stream does not ask OpenSSL again before wait_readable.
    char byte;
    EXPECT_EQ(stream.try_read(asio::buffer(&byte, 1)).ec, asio::error::would_block);
  }
}

TEST(TlsStream, TryReadDoesNotWait) {
  TlsServer server(serving(test::make_credential(), Behaviour::echo));
  TlsClient client;
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  char buffer[64];
  EXPECT_EQ(stream.try_read(asio::buffer(buffer)).ec, asio::error::would_block);
  EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
  EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
  EXPECT_EQ(stream.try_read(asio::buffer(buffer)).ec, asio::error::would_block);
}

}  // namespace
}  // namespace qz
