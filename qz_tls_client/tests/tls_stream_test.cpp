/*
 * Drives the client's TLS stream against local servers and checks handshakes, resumption, trust
 * reports, data transfer and the ways a connection can end. The helper coroutines turn single
 * stream operations into whole writes and reads, and the client class runs one such task at a time
 * on its own io_context until it finishes or time runs out. Tests therefore read as plain
 * sequential steps. A server's report is asked for after the client has done its part, and servers
 * differ in a behaviour value that fixes how they answer and close.
 */
#include "tls/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "error.hpp"
#include "support/certs.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "tls/client_config.hpp"
#include "tls/server_name.hpp"
#include "tls/session_store.hpp"

namespace qz {
namespace {

using test::Behaviour;
using test::CertOptions;
using test::KeyKind;
using test::TlsServer;
using test::TlsServerOptions;

// The name that connect uses by default. Being an address, it sends no SNI and is matched against
// the IP addresses in the certificate.
const TlsServerName loopback = asio::ip::make_address_v4("127.0.0.1");

// Takes the name as it stands, without the parsing and lower-casing of target_server_name.
TlsServerName dns(const char* name) { return DnsName{name}; }

// Success gets a text of its own, so a failed comparison prints the reason and not just a number.
std::string text_of(const std::error_code& ec) { return ec ? describe(ec) : "ok"; }

// GCC 12 with the sanitizers inlines asio's frame allocator into these coroutines and then takes
// its class-specific operator delete for a mismatch with ::operator new (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::error_code> write_all(TlsStream& stream, std::string_view data) {
  // One write_some may take only part of the data, so the view is shortened by what was taken
  // until it is empty. It does not own the bytes: they must outlive the coroutine, which holds
  // because the client's write waits for the result.
  std::error_code ec;
  while (!ec && !data.empty()) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.write_some(asio::buffer(data));
    // No progress without an error would repeat the same call for ever, so it is turned into an
    // error.
    if (!ec && n == 0) ec = errc::write_zero;
    data.remove_prefix(n);
  }
  // Written records may wait in the stream until a flush.
  if (!ec) ec = co_await stream.flush();
  co_return ec;
}

// One read, or every read until the end of the server's data or an error.
asio::awaitable<std::tuple<std::string, std::error_code>> read_all(TlsStream& stream, bool to_end) {
  std::string data;
  // The buffer is part of the coroutine's frame and so stays valid while a read is suspended.
  char buffer[8192];
  for (;;) {
    auto [ec, n] = co_await stream.read_some(asio::buffer(buffer));
    // The bytes are appended before the error is looked at, so whatever arrived ahead of a failure
    // is returned with it.
    data.append(buffer, n);
    // Zero bytes without an error mean the orderly end, and the error stays empty for the caller
    // to see.
    if (ec || n == 0 || !to_end) co_return std::tuple{data, ec};
  }
}

// Waits until the socket has bytes to read, reading none of them.
asio::awaitable<std::error_code> readable(TlsStream& stream) {
  // A failed wait throws through use_awaitable and comes out of run. The empty error code is
  // returned because run stores a value, which void could not give.
  co_await stream.socket().async_wait(asio::socket_base::wait_read, asio::use_awaitable);
  co_return std::error_code{};
}

#pragma GCC diagnostic pop

// A client on its own io_context; every step is bounded in time.
class TlsClient {
 public:
  // By default each client gets a configuration of its own and so an empty session store.
  // Connections of one client share it, which is what makes resumption possible.
  explicit TlsClient(std::shared_ptr<const TlsClientConfig> config = make_client_config())
      : config_(std::move(config)) {}

  const std::shared_ptr<const TlsClientConfig>& config() const { return config_; }

  // The completion handler runs on the io_context's own thread (unlike asio::use_future, whose
  // result may arrive from another thread after run_for has returned).
  template <typename T>
  T run(asio::awaitable<T> task) {
    // Both locals are filled by the completion handler through references, while run_for below is
    // running on this same thread.
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      result = std::move(value);
    });
    // An io_context that has run out of work is stopped, and run_for would return at once.
    // Restarting it lets one client run task after task.
    io_.restart();
    // Returns as soon as no work is left. The ten seconds only bound a task that hangs.
    io_.run_for(std::chrono::seconds(10));
    // Looked at before the result, because after an exception the handler is also called, with a
    // default value that would pass for a real result.
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("the client did not finish in time");
    return std::move(*result);
  }

  // A TCP connection to 127.0.0.1:`port` and the handshake for `name` over it.
  std::tuple<TlsStream, std::error_code> connect(std::uint16_t port, TlsServerName name = loopback) {
    asio::ip::tcp::socket socket(io_);
    // A blocking connect, which needs no running io_context and throws if it fails. Only errors of
    // the handshake are returned as a code.
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    TlsStream stream(std::move(socket), config_);
    const auto ec = run(stream.handshake(std::move(name)));
    // The stream is returned after a failed handshake too, so the caller must look at the code
    // before using it.
    return {std::move(stream), ec};
  }

  std::error_code write(TlsStream& stream, std::string_view data) { return run(write_all(stream, data)); }
  // Reads until the end of the server's data or an error; returns what arrived and the error.
  std::tuple<std::string, std::error_code> read_to_end(TlsStream& stream) { return run(read_all(stream, true)); }
  // Gives the bytes of a single read, which may be fewer than the server sent. That is enough for
  // short answers such as "ping".
  std::tuple<std::string, std::error_code> read_some(TlsStream& stream) { return run(read_all(stream, false)); }
  std::error_code shutdown_send(TlsStream& stream) { return run(stream.shutdown_send()); }

 private:
  // The sockets of returned streams are bound to this context, so a stream must be destroyed
  // before its client. The tests get this right by declaring the client first.
  asio::io_context io_;
  std::shared_ptr<const TlsClientConfig> config_;
};

// The lower and upper limits are the same version, so the handshake either uses it or fails. Tests
// that need more certificates append the issuer to the chain.
TlsServerOptions serving(test::Credential credential, Behaviour behaviour = Behaviour::echo,
                         int version = TLS1_3_VERSION) {
  TlsServerOptions options;
  options.chain = {std::move(credential)};
  options.behaviour = behaviour;
  options.min_version = options.max_version = version;
  return options;
}

// The default trust store of configurations made while this lives is the given CA file.
class TrustStore {
 public:
  // OpenSSL reads this variable when the default trust paths are loaded, so the object must exist
  // before the configuration is made. The variable belongs to the whole process, and the last
  // argument lets it replace an earlier value.
  explicit TrustStore(const std::filesystem::path& ca_file) { ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1); }
  // The variable is removed, not set back to an earlier value, so two of these objects must not
  // overlap.
  ~TrustStore() { ::unsetenv("SSL_CERT_FILE"); }
};

// ---------------------------------------------------------------------------------------------

TEST(TlsClientConfig, OffersTheFixedClientHello) {
  struct Case {
    const char* to_port;
    std::optional<std::string> sni;
  };
  const Case cases[] = {{"Example.COM.:443", "example.com"}, {"127.0.0.2:7001", std::nullopt}};
  // One server takes both connections in turn and gives one report for each, so a report must be
  // fetched before the next connection starts.
  TlsServer server(serving(test::make_credential()));
  TlsClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to_port);
    auto [stream, ec] = client.connect(server.port(), *target_server_name(c.to_port));
    ASSERT_EQ(text_of(ec), "ok");
    // The handshake is all this test needs, so the client ends its side at once and the server can
    // finish its report.
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    const auto hello = server.next_report().hello;
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
    // The nine suites, then OpenSSL's renegotiation-info signalling value (RFC 5746), which is
    // not a suite.
    EXPECT_EQ(hello->cipher_suites, (std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030,
                                                                 0xC02F, 0xCCA8, 0x00FF}));
    EXPECT_EQ(hello->groups, (std::vector<std::uint16_t>{0x001D, 0x0017, 0x0018}));
    EXPECT_EQ(hello->signature_schemes, (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804,
                                                                     0x0601, 0x0501, 0x0401}));
    EXPECT_EQ(hello->psk_modes, (std::vector<std::uint8_t>{1}));  // psk_dhe_ke only
    EXPECT_EQ(hello->server_name, c.sni);
    EXPECT_EQ(hello->has(TLSEXT_TYPE_server_name), c.sni.has_value());
    EXPECT_FALSE(hello->has(TLSEXT_TYPE_application_layer_protocol_negotiation));
    EXPECT_FALSE(hello->has(TLSEXT_TYPE_early_data));
    EXPECT_FALSE(hello->has(TLSEXT_TYPE_max_fragment_length));
    EXPECT_TRUE(hello->has(TLSEXT_TYPE_status_request));
    EXPECT_TRUE(hello->has(TLSEXT_TYPE_signed_certificate_timestamp));
    EXPECT_TRUE(hello->has(TLSEXT_TYPE_session_ticket));
  }
}

TEST(TlsClientConfig, ConnectsWithEachVersionAndKeyType) {
  struct Case {
    int version;
    KeyKind key;
    ServerKey reported;
  };
  // These are the values the stream must report for the key in the server's certificate:
  // algorithm, size in bits and strength in bits.
  const ServerKey p256{"EC", 256, 128}, p384{"EC", 384, 192}, rsa2048{"RSA", 2048, 112}, ed25519{"ED25519", 256, 128};
  const Case cases[] = {
      {TLS1_3_VERSION, KeyKind::ec_p256, p256}, {TLS1_3_VERSION, KeyKind::ec_p384, p384},
      {TLS1_3_VERSION, KeyKind::rsa2048, rsa2048}, {TLS1_3_VERSION, KeyKind::ed25519, ed25519},
      {TLS1_2_VERSION, KeyKind::ec_p256, p256}, {TLS1_2_VERSION, KeyKind::rsa2048, rsa2048},
  };
  TlsClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << std::hex << c.version << " key " << int(c.key));
    TlsServer server(serving(test::make_credential({.key = c.key}), Behaviour::echo, c.version));
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    // The key is asked of the stream once the handshake is done, before any data has been
    // exchanged.
    const auto key = stream.peer_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(std::tie(key->algorithm, key->bits, key->security_bits),
              std::tie(c.reported.algorithm, c.reported.bits, c.reported.security_bits));
    EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
    EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
    // The client closes first. The echoing server then ends its side, which the next read sees as
    // an empty result without an error.
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    EXPECT_EQ(client.read_to_end(stream), std::tuple(std::string(), std::error_code{}));
    const auto report = server.next_report();
    EXPECT_EQ(report.version, c.version);
    EXPECT_TRUE(report.close_notify_received);
  }
}

// Covers refusals by the server, a signature that does not match the certificate, and two ways of
// ending early. The last two must give different errors: a bare TCP end is an eof, while a
// close_notify is an alert.
TEST(TlsClientConfig, FailsHandshakesThatMustFail) {
  const auto good = test::make_credential();
  struct Case {
    const char* what;
    TlsServerOptions options;
    std::string error;
  };
  auto tls11 = serving(good, Behaviour::echo, TLS1_1_VERSION);
  tls11.security_level = 0;  // OpenSSL's default level refuses TLS 1.1 even on the server
  auto client_cert_tls12 = serving(good, Behaviour::echo, TLS1_2_VERSION);
  client_cert_tls12.require_client_cert = true;
  auto rsa_mismatch = serving(test::make_credential({.key = KeyKind::rsa2048}), Behaviour::echo, TLS1_2_VERSION);
  const Case cases[] = {
      {"TLS 1.1 only", tls11, "tlsv1 alert protocol version"},
      {"client certificate required, TLS 1.2", client_cert_tls12, "sslv3 alert handshake failure"},
      {"signature by another key, TLS 1.3", serving(test::with_mismatched_key(good)), "bad signature"},
      {"signature by another key, TLS 1.2",
       serving(test::with_mismatched_key(good), Behaviour::echo, TLS1_2_VERSION), "bad signature"},
      {"server ends TCP in the handshake", serving(good, Behaviour::close_in_handshake), "tls handshake eof"},
      {"server sends close_notify in the handshake", serving(good, Behaviour::close_notify_in_handshake),
       "tls handshake alert"},
  };
  TlsClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each row keeps one failed handshake from affecting the next.
    TlsServer server(c.options);
    {
      auto [stream, ec] = client.connect(server.port());
      EXPECT_EQ(text_of(ec), c.error);
    }
    // Even where the client is the one to refuse, as with a bad signature, the server must not
    // count the handshake as done.
    EXPECT_FALSE(server.next_report().handshake_done);
  }
}

TEST(TlsClientConfig, TlsThirteenServerRefusesTheMissingClientCertificateAfterTheHandshake) {
  auto options = serving(test::make_credential());
  // The client has no certificate to send, so it answers the server's request with an empty list,
  // which this option makes the server refuse.
  options.require_client_cert = true;
  TlsServer server(options);
  TlsClient client;
  // The client's handshake ends with its Finished; the server judges the empty Certificate after
  // that, so the refusal arrives with the first read.
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  const auto [data, read_error] = client.read_to_end(stream);
  EXPECT_EQ(text_of(read_error), "tlsv13 alert certificate required");
  EXPECT_FALSE(server.next_report().handshake_done);
}

TEST(TlsClientConfig, ResumesTheStoredSession) {
  struct Case {
    const char* what;
    int version;
    bool tickets;
  };
  const Case cases[] = {
      {"TLS 1.3 ticket", TLS1_3_VERSION, true},
      {"TLS 1.2 ticket", TLS1_2_VERSION, true},
      {"TLS 1.2 session id", TLS1_2_VERSION, false},
  };
  const auto credential = test::make_credential();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = serving(credential, Behaviour::echo, c.version);
    // Switches TLS 1.2 between the two ways to resume: a ticket held by the client, or an id for a
    // session the server remembers.
    options.session_tickets = c.tickets;
    TlsServer server(options);
    TlsClient client;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto [stream, ec] = client.connect(server.port());
      ASSERT_EQ(text_of(ec), "ok");
      // TLS 1.3 tickets arrive after the handshake and are taken in by reading.
      EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
      EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
      // Only the first round may be a full handshake. The server's report below has to agree, so
      // both sides are checked.
      EXPECT_EQ(stream.resumed(), round > 0);
      // A resumed handshake has no Certificate message: the session brings what the first had.
      EXPECT_EQ(stream.take_peer_certificates(), std::vector<Der>{credential.der()});
      ASSERT_TRUE(stream.peer_key());
      EXPECT_EQ(stream.peer_key()->bits, 256);
      // The handshake succeeds although the certificate is self-signed. The stream keeps the
      // reason, in resumed rounds as well.
      EXPECT_EQ(stream.trust_failure(), "self-signed certificate");
      EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
      EXPECT_EQ(server.next_report().resumed, round > 0);
    }
    // TLS 1.3 tickets are used once: each connection took one and left the ones it received.
    EXPECT_GE(client.config()->sessions().size(), 1u);
  }
}

TEST(TlsClientConfig, WorksWithOpensslServer) {
  test::TempDir dir;
  const auto credential = test::make_credential({.key = KeyKind::rsa2048});
  const auto cert = test::write_file(dir.path(), "cert.pem", credential.cert_pem());
  const auto key = test::write_file(dir.path(), "key.pem", credential.key_pem());
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    test::OpensslServer server({"-cert", cert.string(), "-key", key.string(), "-rev", version});
    TlsClient client;
    for (int round = 0; round < 2; ++round) {
      // A DNS name is used here, so this connection sends SNI, unlike those to the default
      // address.
      auto [stream, ec] = client.connect(server.port(), dns("localhost"));
      // The server is a separate process, so its output is added to the failure message to show
      // its side.
      ASSERT_EQ(text_of(ec), "ok") << server.output();
      EXPECT_EQ(text_of(client.write(stream, "hello\n")), "ok");
      // s_server -rev answers each line reversed.
      auto [reply, read_error] = client.read_some(stream);
      EXPECT_EQ(text_of(read_error), "ok");
      EXPECT_NE(reply.find("olleh"), std::string::npos) << reply;
      EXPECT_EQ(stream.resumed(), round > 0);
      EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(TlsStream, ReportsWhyTheChainIsNotTrusted) {
  test::TempDir dir;
  const auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  const auto other_ca =
      test::make_credential({.common_name = "Other CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  // Only the first CA goes into the trust file. The other one stays unknown, which the last row
  // depends on.
  const TrustStore trust(test::write_file(dir.path(), "ca.pem", ca.cert_pem()));
  const auto leaf = test::make_credential({}, &ca);
  struct Case {
    const char* what;
    test::Credential credential;
    TlsServerName name;
    std::optional<std::string> failure;
  };
  // An empty failure means the chain is trusted for that name. With two faults at once the name is
  // reported and not the date, because the first error found is kept. The expired certificates
  // were valid from 30 days ago until yesterday.
  const Case cases[] = {
      {"issued for the name", leaf, dns("localhost"), std::nullopt},
      {"issued for the name, final dot", leaf, dns("localhost."), std::nullopt},
      {"issued for the address", leaf, loopback, std::nullopt},
      {"other address", leaf, asio::ip::make_address_v4("127.0.0.2"), "IP address mismatch"},
      {"other host", test::make_credential({.dns_names = {"other.example"}}, &ca), dns("localhost"),
       "hostname mismatch"},
      {"expired", test::make_credential({.valid_from_days = -30, .valid_until_days = -1}, &ca), dns("localhost"),
       "certificate has expired"},
      {"expired, other host: the first error",
       test::make_credential({.dns_names = {"other.example"}, .valid_from_days = -30, .valid_until_days = -1}, &ca),
       dns("localhost"), "hostname mismatch"},
      {"self-signed", test::make_credential(), dns("localhost"), "self-signed certificate"},
      // Names count only in subjectAltName, and a wildcard only as a whole label.
      {"common name only", test::make_credential({.dns_names = {}, .ip_addresses = {}}, &ca), dns("localhost"),
       "hostname mismatch"},
      {"whole-label wildcard", test::make_credential({.dns_names = {"*.example.test"}}, &ca), dns("www.example.test"),
       std::nullopt},
      {"partial-label wildcard", test::make_credential({.dns_names = {"w*.example.test"}}, &ca),
       dns("www.example.test"), "hostname mismatch"},
      {"unknown issuer", test::make_credential({}, &other_ca), dns("localhost"),
       "unable to get local issuer certificate"},
  };
  TlsClient client;  // made while the test CA is the trust store
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server(serving(c.credential));
    auto [stream, ec] = client.connect(server.port(), c.name);
    // Connecting works in every row, trusted or not. The verdict is something to ask the stream
    // for afterwards.
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(stream.trust_failure(), c.failure);
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
  }
}

TEST(TlsStream, ReportsTheChainInTheOrderSent) {
  const auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  const auto leaf = test::make_credential({}, &ca);
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    auto options = serving(leaf, Behaviour::echo, version);
    // The issuer goes behind the leaf, and the expected list below has the same order.
    options.chain.push_back(ca);
    TlsServer server(options);
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(stream.take_peer_certificates(), (std::vector<Der>{leaf.der(), ca.der()}));
    // The stream keeps only the end-entity certificate, which its session needs for resumption.
    EXPECT_EQ(stream.take_peer_certificates(), std::vector<Der>{leaf.der()});
  }
}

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
    // In the row that sets this, connect still succeeds, and read_after_handshake is the call that
    // meets the refusal.
    options.require_client_cert = c.require_client_cert;
    TlsServer server(options);
    TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(text_of(client.run(stream.read_after_handshake())), c.result);
    // A range is checked because the number of tickets already taken in depends on timing. After
    // the refusal the store must be empty.
    EXPECT_GE(client.config()->sessions().size(), c.fewest_sessions);
    EXPECT_LE(client.config()->sessions().size(), c.most_sessions);
    // After a fatal alert the connection cannot carry data, so the echo is tried only where the
    // result was "ok".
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
  // The handler uses the credential by reference, so the credential is declared first and outlives
  // the server.
  test::ScriptedServer server([&](int fd, int) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // Certificate and key are set before SSL_new, because a connection takes them over from the
    // context when it is created.
    SSL_CTX_use_certificate(ctx.get(), credential.cert());
    SSL_CTX_use_PrivateKey(ctx.get(), credential.key());
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // The server writes into memory and the handler decides when the bytes go out.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The connection now owns both BIOs and frees them. The plain pointers stay usable while it
    // lives.
    SSL_set_bio(ssl.get(), in, out);
    // Sends at most the given number of bytes of the waiting output and leaves the rest in the BIO
    // for a later call. This is what splits a record.
    const auto send_out = [&](std::size_t limit) {
      char buffer[16384];
      const int n = BIO_read(out, buffer, static_cast<int>(std::min(limit, sizeof buffer)));
      // MSG_NOSIGNAL keeps a client that has already gone from ending the test process with
      // SIGPIPE.
      if (n > 0) (void)::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    };
    int accepted;
    while ((accepted = SSL_accept(ssl.get())) != 1) {
      // With its input empty, SSL_accept asks for more to read. The output it has produced goes
      // out before the handler waits in recv, or both sides would wait for each other. Any other
      // error ends the handler.
      if (SSL_get_error(ssl.get(), accepted) != SSL_ERROR_WANT_READ) return;
      while (BIO_pending(out) > 0) send_out(16384);
      char buffer[16384];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      BIO_write(in, buffer, static_cast<int>(n));
    }
    // The handshake is complete on both sides; what is left to send is the ticket flight.
    send_out(10);
    // The first ten bytes hold the five-byte record header and five bytes of ciphertext. The
    // client thus knows that a record has begun but cannot decrypt it yet, and the pause gives it
    // time to see that state.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (BIO_pending(out) > 0) send_out(16384);
    char rest[256];
    // Keeps the connection open until the client closes it, so that the client does not meet a TCP
    // end while it still waits for the tickets. What arrives is dropped.
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
  });
  TlsClient client;
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  EXPECT_EQ(text_of(client.run(stream.read_after_handshake())), "ok");
  // OpenSSL's server sends two tickets by default. Finding both shows that the call waited for the
  // second segment and did not give up on the partial record.
  EXPECT_EQ(client.config()->sessions().size(), 2u);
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

// Looking ahead takes nothing away: it tells whether the next read has data, and that read still
// returns every byte.
TEST(TlsStream, PeekLooksAheadWithoutTakingData) {
  // TLS 1.2: no session tickets follow the handshake, so nothing is on its way.
  TlsServer server(serving(test::make_credential(), Behaviour::echo, TLS1_2_VERSION));
  TlsClient client;
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  // With nothing received, peek(true) can say that a read would wait, while peek(false) leaves the
  // question open.
  EXPECT_EQ(stream.peek(true), TlsStream::Next::wait);
  EXPECT_EQ(stream.peek(false), TlsStream::Next::unknown);
  EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
  // The echo takes a moment to come back. Without this wait the next peek could run before it and
  // still answer wait.
  EXPECT_EQ(text_of(client.run(readable(stream))), "ok");
  EXPECT_EQ(stream.peek(true), TlsStream::Next::data);
  // Asked after peek(true) has found the data, so now peek(false) knows of it too.
  EXPECT_EQ(stream.peek(false), TlsStream::Next::data);
  EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
  // Once the four bytes are read nothing is left over, so the earlier looks ahead did not count
  // them twice.
  EXPECT_EQ(stream.peek(true), TlsStream::Next::wait);
}

// Uses TLS 1.3, where tickets may arrive at about the time of the first try. They are not
// application data, so the answer must be would_block whether they are there or not.
TEST(TlsStream, TryReadDoesNotWait) {
  TlsServer server(serving(test::make_credential(), Behaviour::echo));
  TlsClient client;
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  char buffer[64];
  EXPECT_EQ(std::get<0>(stream.try_read(asio::buffer(buffer))), asio::error::would_block);
  EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
  EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
  // Tried again after an exchange: the echo has been read in full, so there is again nothing to
  // return and the call must not wait for more.
  EXPECT_EQ(std::get<0>(stream.try_read(asio::buffer(buffer))), asio::error::would_block);
}

}  // namespace
}  // namespace qz
