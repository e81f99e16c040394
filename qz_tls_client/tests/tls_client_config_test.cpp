/*
 * Connects the client to live test servers and checks the outcome from both ends: the client gives
 * error text, data and handle state, and TlsServer gives a report of the connection through
 * next_report. The tests cover the exact ClientHello, the versions and key types that must work,
 * the handshakes that must fail, and resumption. Sessions live in the client's configuration, so
 * how long a TlsClient lives decides what a later connection can resume. A server's options are
 * set when it is made, so a case with other options needs its own server.
 */
#include "tls/client_config.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

#include "support/certs.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "identity/accept_any_server_cert.hpp"
#include "identity/sent_certificates.hpp"
#include "identity/server_key.hpp"
#include "identity/server_name.hpp"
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

TEST(TlsClientConfig, OffersTheFixedClientHello) {
  struct Case {
    const char* to_port;
    std::optional<std::string> sni;
  };
  // The name is lower-cased and loses its final dot and port before it is sent. An IP address
  // yields no name at all, as the server_name extension carries only DNS host names.
  const Case cases[] = {{"Example.COM.:443", "example.com"}, {"127.0.0.2:7001", std::nullopt}};
  TlsServer server(serving(test::make_credential()));
  TlsClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to_port);
    // The connection goes to the test server's own port. The 443 and 7001 in the texts are only
    // input for target_server_name.
    auto [stream, ec] = client.connect(server.port(), *target_server_name(c.to_port));
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    const auto hello = server.next_report().hello;
    ASSERT_TRUE(hello);
    // Comparing whole vectors pins the order as well as the contents, here and for the lists
    // below. The order states the client's preference, so an entry that is added, dropped or
    // merely moved fails the test.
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
    // Without a name the extension must be missing altogether, not present with an empty name.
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
  // The third number is strength, not size: a 2048-bit RSA key counts as 112 bits, fewer than the
  // 128 of a 256-bit EC key.
  const ServerKey p256{"EC", 256, 128}, p384{"EC", 384, 192}, rsa2048{"RSA", 2048, 112}, ed25519{"ED25519", 256, 128};
  const Case cases[] = {
      {TLS1_3_VERSION, KeyKind::ec_p256, p256}, {TLS1_3_VERSION, KeyKind::ec_p384, p384},
      {TLS1_3_VERSION, KeyKind::rsa2048, rsa2048}, {TLS1_3_VERSION, KeyKind::ed25519, ed25519},
      {TLS1_2_VERSION, KeyKind::ec_p256, p256}, {TLS1_2_VERSION, KeyKind::rsa2048, rsa2048},
  };
  // One client serves every case, so later connections run with whatever sessions earlier servers
  // left in its configuration. The key reported must still be that of the server at hand.
  TlsClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << std::hex << c.version << " key " << int(c.key));
    TlsServer server(serving(test::make_credential({.key = c.key}), Behaviour::echo, c.version));
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(text_of(ec), "ok");
    const auto key = server_key(stream.native_handle());
    ASSERT_TRUE(key);
    EXPECT_EQ(std::tie(key->algorithm, key->bits, key->security_bits),
              std::tie(c.reported.algorithm, c.reported.bits, c.reported.security_bits));
    EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
    EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    // Ending the sending side leaves the stream readable. An empty result without an error means
    // that the server closed in turn and that no echoed bytes were left over.
    EXPECT_EQ(client.read_to_end(stream), std::tuple(std::string(), std::error_code{}));
    const auto report = server.next_report();
    EXPECT_EQ(report.version, c.version);
    EXPECT_TRUE(report.close_notify_received);
  }
}

TEST(TlsClientConfig, FailsHandshakesThatMustFail) {
  const auto good = test::make_credential();
  struct Case {
    const char* what;
    TlsServerOptions options;
    std::string error;
  };
  auto tls11 = serving(good, Behaviour::echo, TLS1_1_VERSION);
  tls11.security_level = 0;  // OpenSSL's default level refuses TLS 1.1 even on the server
  // Under TLS 1.2 the server judges the client's empty Certificate before it sends its own
  // Finished, so the refusal reaches the client inside connect. Under TLS 1.3 it comes later,
  // which is why that version has a test of its own.
  auto client_cert_tls12 = serving(good, Behaviour::echo, TLS1_2_VERSION);
  client_cert_tls12.require_client_cert = true;
  auto rsa_mismatch = serving(test::make_credential({.key = KeyKind::rsa2048}), Behaviour::echo, TLS1_2_VERSION);
  // Prefixes such as "tlsv1" and "sslv3" belong to OpenSSL's names for the alerts and do not tell
  // which version was negotiated. The mismatched-key cases matter because the client connects even
  // to self-signed certificates: the handshake signature still has to show that the server holds
  // the certificate's key.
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
    TlsServer server(c.options);
    {
      // The inner block ends the stream's life before the report is fetched, so the server is not
      // left with a connection that the client still holds open.
      auto [stream, ec] = client.connect(server.port());
      EXPECT_EQ(text_of(ec), c.error);
    }
    EXPECT_FALSE(server.next_report().handshake_done);
  }
}

TEST(TlsClientConfig, TlsThirteenServerRefusesTheMissingClientCertificateAfterTheHandshake) {
  auto options = serving(test::make_credential());
  options.require_client_cert = true;
  TlsServer server(options);
  TlsClient client;
  // The client's handshake ends with its Finished; the server judges the empty Certificate after
  // that, so the refusal arrives with the first read.
  auto [stream, ec] = client.connect(server.port());
  ASSERT_EQ(text_of(ec), "ok");
  const auto [data, read_error] = client.read_to_end(stream);
  EXPECT_EQ(text_of(read_error), "tlsv13 alert certificate required");
  // The two ends disagree here: connect succeeded on the client, while the server never completed
  // its handshake.
  EXPECT_FALSE(server.next_report().handshake_done);
}

TEST(TlsClientConfig, ResumesTheStoredSession) {
  struct Case {
    const char* what;
    int version;
    bool tickets;
  };
  // With tickets off, TLS 1.2 resumes by session id, where the server keeps the state itself and
  // the client only names it.
  const Case cases[] = {
      {"TLS 1.3 ticket", TLS1_3_VERSION, true},
      {"TLS 1.2 ticket", TLS1_2_VERSION, true},
      {"TLS 1.2 session id", TLS1_2_VERSION, false},
  };
  const auto credential = test::make_credential();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = serving(credential, Behaviour::echo, c.version);
    options.session_tickets = c.tickets;
    TlsServer server(options);
    // A new client for each case starts with no sessions, so round 0 must be a full handshake.
    // Client and server both outlive the rounds, as resumption needs the client's stored session
    // and a server that still recognises it.
    TlsClient client;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto [stream, ec] = client.connect(server.port());
      ASSERT_EQ(text_of(ec), "ok");
      // TLS 1.3 tickets arrive after the handshake and are taken in by reading.
      EXPECT_EQ(text_of(client.write(stream, "ping")), "ok");
      EXPECT_EQ(client.read_some(stream), std::tuple(std::string("ping"), std::error_code{}));
      // False in round 0, true in rounds 1 and 2. For TLS 1.3, round 2 also shows that a resumed
      // connection brings in a fresh ticket, since round 1 used one up.
      EXPECT_EQ(SSL_session_reused(stream.native_handle()) == 1, round > 0);
      // A resumed handshake has no Certificate message: the session brings what the first had.
      SSL* ssl = stream.native_handle();
      const auto chain = SentCertificates::take(ssl);
      ASSERT_TRUE(chain.leaf);
      EXPECT_EQ(*chain.leaf, credential.der());
      EXPECT_TRUE(chain.issuers.empty());
      ASSERT_TRUE(server_key(ssl));
      EXPECT_EQ(server_key(ssl)->bits, 256);
      // The certificate is accepted, but the reason it would not be trusted stays available, and
      // must do so on resumed connections too.
      EXPECT_EQ(AcceptAnyServerCert::trust_failure(ssl), "self-signed certificate");
      EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
      EXPECT_EQ(server.next_report().resumed, round > 0);
    }
    // TLS 1.3 tickets are used once: each connection took one and left the ones it received.
    EXPECT_GE(test::offered_sessions(client.config()->sessions()), 1u);
  }
}

TEST(TlsClientConfig, WorksWithOpensslServer) {
  // Declared before the servers so that it is destroyed after them; s_server takes the certificate
  // and key as file paths.
  test::TempDir dir;
  const auto credential = test::make_credential({.key = KeyKind::rsa2048});
  const auto cert = test::write_file(dir.path(), "cert.pem", credential.cert_pem());
  const auto key = test::write_file(dir.path(), "key.pem", credential.key_pem());
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    test::OpensslServer server({"-cert", cert.string(), "-key", key.string(), "-rev", version});
    TlsClient client;
    for (int round = 0; round < 2; ++round) {
      auto [stream, ec] = client.connect(server.port(), test::dns("localhost"));
      ASSERT_EQ(text_of(ec), "ok") << server.output();
      // The newline is needed because the server reverses whole lines; without it no answer would
      // come and the read below would wait.
      EXPECT_EQ(text_of(client.write(stream, "hello\n")), "ok");
      // s_server -rev answers each line reversed.
      auto [reply, read_error] = client.read_some(stream);
      EXPECT_EQ(text_of(read_error), "ok");
      EXPECT_NE(reply.find("olleh"), std::string::npos) << reply;
      // The first round's read also takes in any TLS 1.3 tickets sent before the reply, which lets
      // the second round resume.
      EXPECT_EQ(SSL_session_reused(stream.native_handle()) == 1, round > 0);
      EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
    }
  }
}

}  // namespace
}  // namespace qz
