/*
 * Builds TLS Certificate messages byte by byte and expects the splitter to return the entries in
 * order, or nothing at all when a length does not add up. It then checks the comparison of DER
 * bytes with a parsed certificate, and finally the chain taken from real handshakes. Taking has a
 * lasting effect on the connection: the first call hands out the issuers, and a second one finds
 * only the leaf.
 */
#include "identity/sent_certificates.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "support/certs.hpp"
#include "support/tls_server.hpp"
#include "support/tls_client.hpp"

namespace qz {
namespace {

using Bytes = std::vector<unsigned char>;

// Takes `a` by value and extends that copy, so a chain of additions leaves its named operands
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes `value` in `width` bytes, highest byte first, as TLS lengths are sent: length(5, 3)
// shifts by 16, 8 and 0 and gives 0, 0, 5. The cast keeps the low eight bits of each step, so a
// value too large for the width loses its upper bytes.
Bytes length(std::size_t value, int width) {
  Bytes out;
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
  return out;
}

// Puts the handshake header before the body: type 11, which is Certificate, and the body's size in
// three bytes.
Bytes message(const Bytes& body) { return Bytes{11} + length(body.size(), 3) + body; }

TEST(IdentitySentCertificates, SplitsTheCertificateMessage) {
  // These are not real certificates, so the splitter has to pass entries on without parsing them.
  // Their sizes, 5 and 4 bytes, are written by hand into the lists below and must change with
  // them.
  const Bytes leaf{0x30, 0x03, 1, 2, 3}, ca{0x30, 0x81, 0x01, 9};
  const Bytes tls12_list = length(5, 3) + leaf + length(4, 3) + ca;
  const Bytes tls12 = message(length(tls12_list.size(), 3) + tls12_list);
  // A request context of two bytes and, on the first entry, an extension of four bytes.
  const Bytes tls13_list = length(5, 3) + leaf + length(4, 2) + Bytes{0, 5, 0, 0} + length(4, 3) + ca + length(0, 2);
  const Bytes tls13 = message(Bytes{2, 7, 7} + length(tls13_list.size(), 3) + tls13_list);
  const std::vector<Der> both{leaf, ca};
  const Bytes empty_entry = length(0, 3);

  struct Case {
    const char* what;
    Bytes bytes;
    bool tls13;
    // A well-formed message with no entries gives an empty vector, a malformed one gives nullopt.
    std::optional<std::vector<Der>> certificates;
  };
  // Read as TLS 1.2, the context bytes 2, 7, 7 become a list length of 132871, far beyond the
  // message. Read as TLS 1.3, the TLS 1.2 list of 15 bytes yields an empty context and a length of
  // 0x000F00, or 3840. In the row with the long entry, the list really holds 8 bytes, but its
  // entry claims 6 where 5 remain.
  const Case cases[] = {
      {"TLS 1.2", tls12, false, both},
      {"TLS 1.3, context and extensions skipped", tls13, true, both},
      {"empty list", message(length(0, 3)), false, std::vector<Der>{}},
      {"TLS 1.3 message read as TLS 1.2", tls13, false, std::nullopt},
      {"TLS 1.2 message read as TLS 1.3", tls12, true, std::nullopt},
      {"another message type", Bytes{13} + Bytes(tls12.begin() + 1, tls12.end()), false, std::nullopt},
      {"a byte after the message", tls12 + Bytes{0}, false, std::nullopt},
      {"message cut short", Bytes(tls12.begin(), tls12.end() - 1), false, std::nullopt},
      {"entry longer than its list", message(length(8, 3) + length(6, 3) + leaf), false, std::nullopt},
      {"empty certificate", message(length(3, 3) + empty_entry), false, std::nullopt},
      {"header only", Bytes{11, 0, 0}, false, std::nullopt},
      {"nothing", Bytes{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split_certificate_message(c.bytes, c.tls13), c.certificates);
  }
}

TEST(IdentitySentCertificates, TellsWhetherBytesEncodeACertificate) {
  const auto credential = test::make_credential();
  const auto other = test::make_credential();
  const Bytes der = credential.der();
  struct Case {
    const char* what;
    Bytes bytes;
    // Borrowed from a credential that outlives the table; null stands for having no certificate,
    // which nothing can match.
    X509* certificate;
    bool same;
  };
  const Case cases[] = {
      {"its own encoding", der, credential.cert(), true},
      // Valid but not minimal DER decodes to the same certificate.
      {"its encoding, not minimal", test::non_minimal_der(credential), credential.cert(), true},
      {"another certificate", other.der(), credential.cert(), false},
      {"a byte after it", der + Bytes{0}, credential.cert(), false},
      {"cut short", Bytes(der.begin(), der.end() - 1), credential.cert(), false},
      {"no certificate at all", Bytes{0x30, 0x00}, credential.cert(), false},
      {"nothing to compare with", der, nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_encoding_of(c.bytes, c.certificate), c.same) << c.what;
}

TEST(IdentitySentCertificates, TakesTheChainInTheOrderSent) {
  const auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  const auto leaf = test::make_credential({}, &ca);
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    test::TlsServer server(test::serving({leaf, ca}, test::Behaviour::echo, version));
    test::TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(test::text_of(ec), "ok");
    const auto first = SentCertificates::take(stream.native_handle());
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(first.leaf);
    EXPECT_EQ(*first.leaf, leaf.der());
    EXPECT_EQ(first.issuers, std::vector<Der>{ca.der()});
    // The connection keeps only the end-entity certificate, which its session needs for resumption.
    const auto second = SentCertificates::take(stream.native_handle());
    // Equality with the first result shows that taking the leaf copies it, while the issuers are
    // gone.
    EXPECT_EQ(second.leaf, first.leaf);
    EXPECT_TRUE(second.issuers.empty());
  }
}

}  // namespace
}  // namespace qz
