/*
 * Starts a fresh TLS server for each case, connects to it and compares the reason `trust_failure`
 * reads from the live connection with the expected text. The handshake has to succeed in each
 * case, even with an expired certificate or an unknown issuer, because the verdict is read from
 * the connection afterwards. One client serves all cases, and it depends on the trust store object
 * made at the start of the test.
 */
#include "identity/accept_any_server_cert.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/certs.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "support/tls_client.hpp"

namespace qz {
namespace {

using test::serving;
using test::text_of;
using test::TlsClient;
using test::TlsServer;

TEST(IdentityAcceptAnyServerCert, ReportsWhyTheChainIsNotTrusted) {
  test::TempDir dir;
  const auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  const auto other_ca =
      test::make_credential({.common_name = "Other CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  // Declared after `dir`, so it is destroyed first and the directory object outlives the store
  // that was given a file in it.
  const test::TrustStore trust(test::write_file(dir.path(), "ca.pem", ca.cert_pem()));
  // Empty options take the defaults of make_credential; the rows below rely on these naming
  // localhost and the IPv4 loopback address.
  const auto leaf = test::make_credential({}, &ca);
  struct Case {
    const char* what;
    test::Credential credential;
    TlsServerName name;
    // Empty when chain and name are both accepted. Otherwise it is the verifier's exact wording,
    // so a library that words the error differently fails the row.
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"issued for the name", leaf, test::dns("localhost"), std::nullopt},
      {"issued for the name, final dot", leaf, test::dns("localhost."), std::nullopt},
      {"issued for the address", leaf, test::loopback_name, std::nullopt},
      {"other address", leaf, asio::ip::make_address_v4("127.0.0.2"), "IP address mismatch"},
      {"issued for the IPv6 address", test::make_credential({.ip_addresses = {"::1"}}, &ca),
       asio::ip::make_address("::1"), std::nullopt},
      {"IPv6 address, issued for its IPv4 form", leaf, asio::ip::make_address("::ffff:127.0.0.1"),
       "IP address mismatch"},
      {"IPv6 address, issued for the name", test::make_credential({.ip_addresses = {}}, &ca),
       asio::ip::make_address("::1"), "IP address mismatch"},
      {"other host", test::make_credential({.dns_names = {"other.example"}}, &ca), test::dns("localhost"),
       "hostname mismatch"},
      {"expired", test::make_credential({.valid_from_days = -30, .valid_until_days = -1}, &ca), test::dns("localhost"),
       "certificate has expired"},
      {"expired, other host: the first error",
       test::make_credential({.dns_names = {"other.example"}, .valid_from_days = -30, .valid_until_days = -1}, &ca),
       test::dns("localhost"), "hostname mismatch"},
      {"self-signed", test::make_credential(), test::dns("localhost"), "self-signed certificate"},
      // Names count only in subjectAltName, and a wildcard only as a whole label.
      {"common name only", test::make_credential({.dns_names = {}, .ip_addresses = {}}, &ca), test::dns("localhost"),
       "hostname mismatch"},
      {"whole-label wildcard", test::make_credential({.dns_names = {"*.example.test"}}, &ca), test::dns("www.example.test"),
       std::nullopt},
      {"partial-label wildcard", test::make_credential({.dns_names = {"w*.example.test"}}, &ca),
       test::dns("www.example.test"), "hostname mismatch"},
      {"unknown issuer", test::make_credential({}, &other_ca), test::dns("localhost"),
       "unable to get local issuer certificate"},
  };
  TlsClient client;  // made while the test CA is the trust store
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server(serving(c.credential));
    auto [stream, ec] = client.connect(server.port(), c.name);
    // Stops the test here if the handshake failed, since the next check needs an established
    // connection behind the native handle.
    ASSERT_EQ(text_of(ec), "ok");
    EXPECT_EQ(AcceptAnyServerCert::trust_failure(stream.native_handle()), c.failure);
    // Ends the client's sending while the server still exists; `stream` and then `server` are
    // destroyed at the end of each pass.
    EXPECT_EQ(text_of(client.shutdown_send(stream)), "ok");
  }
}

}  // namespace
}  // namespace qz
