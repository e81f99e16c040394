/*
 * Feeds the decision function with certificates, keys, trust verdicts and pins, and compares both
 * the outcome and the exact log lines. A second test takes the decision from real handshakes. The
 * rows fix the order of the checks: a missing certificate or key ends the matter, a weak key is
 * refused before the pin counts, and then the pin decides or, without one, the trust verdict. A
 * matching pin thus lets an untrusted chain through, but not a weak key. Each log capture has to
 * exist before the call whose lines it collects.
 */
#include "identity/certificate_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/captured_log.hpp"
#include "support/certs.hpp"
#include "support/tls_server.hpp"
#include "support/tls_client.hpp"

namespace qz {
namespace {

using test::CapturedLog;
using Line = CapturedLog::Line;
constexpr auto info = spdlog::level::info;
constexpr auto error = spdlog::level::err;

TEST(IdentityCertificateCheck, DecidesAndLogs) {
  const auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  const auto leaf = test::make_credential({}, &ca);
  const std::vector<Der> chain{leaf.der(), ca.der()};
  // The certificates are made at run time, so the expected fingerprints have to be computed here
  // and cannot be fixed text.
  const std::string leaf_fp = cert_fingerprint(leaf.der());
  const std::string ca_fp = cert_fingerprint(ca.der());
  const Line verify{info, "verify certificate..."};
  const Line line0{info, "Certificate 0 fingerprint: " + leaf_fp};
  const Line line1{info, "Certificate 1 fingerprint: " + ca_fp};
  const Line refused{error, "Server certificate fingerprint is not allowed."};
  const Line no_cert{error, "can not get server's certification"};

  auto lower = leaf_fp;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a signed char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto dashes = leaf_fp;
  std::replace(dashes.begin(), dashes.end(), ':', '-');
  auto bare = leaf_fp;
  std::erase(bare, ':');

  // One call and what it must produce. The last two members have defaults, so a row that omits
  // them stands for a verified leaf with a strong EC key. Initialization goes by position: a row
  // that sets `leaf_verified` has to spell out `key` as well.
  struct Case {
    const char* what;
    std::optional<std::vector<Der>> certificates;
    // Empty means that the chain is trusted; otherwise it holds the reason, which is repeated in
    // the expected log line.
    std::optional<std::string> trust_failure;
    // An absent pin and an empty one differ. With a trusted chain, `{}` leaves the decision to
    // trust and passes, while `""` is a pin that matches nothing and is refused.
    std::optional<std::string> allowed;
    bool info_lines;
    CheckOutcome outcome;
    std::vector<Line> lines;
    // Holds the key type, its size in bits and its security strength in bits, in the order the
    // weak-key line prints them. An absent key gives no_certificate even when a certificate is
    // there.
    std::optional<ServerKey> key = ServerKey{"EC", 256, 128};
    bool leaf_verified = true;  // the end-entity bytes are the certificate OpenSSL verified
  };
  const ServerKey p256{"EC", 256, 128};
  const std::string other_fp = cert_fingerprint(test::make_credential().der());
  const std::vector<Der> one{leaf.der()};
  // Left empty on purpose of the type: no failure text is how a trusted chain is expressed.
  const std::optional<std::string> trusted;
  const std::optional<std::string> self_signed = "self-signed certificate";
  // The limit is 112 bits of security and is inclusive: RSA 2048 sits exactly on it and passes,
  // while RSA 1024 and EC 192, with 80 bits each, are refused.
  const ServerKey rsa1024{"RSA", 1024, 80}, rsa2048{"RSA", 2048, 112}, p192{"EC", 192, 80};
  const Line weak_rsa{error, "Server certificate key is too weak: RSA 1024 bits (80 bits of security, at least 112 needed)"};
  // Only the end-entity certificate can satisfy a pin, so `ca_fp` is refused although the CA is in
  // the chain. The row with an inner blank cuts after 47 characters, which is 16 hex pairs and 15
  // colons; the blank lands before the next colon, where trimming the ends cannot remove it. Rows
  // without info lines still expect the error line when the certificate is refused.
  const Case cases[] = {
      {"trusted, no pin", one, trusted, {}, true, CheckOutcome::allowed, {verify, line0}},
      {"trusted chain, no pin", chain, trusted, {}, true, CheckOutcome::allowed, {verify, line0, line1}},
      {"pinned leaf", chain, self_signed, leaf_fp, true, CheckOutcome::allowed, {verify, line0, line1}},
      {"pinned lower case", one, self_signed, lower, true, CheckOutcome::allowed, {verify, line0}},
      {"pinned with padding", one, trusted, " \t" + leaf_fp + "\n\xe3\x80\x80", true, CheckOutcome::allowed,
       {verify, line0}},
      {"dash separators", one, trusted, dashes, true, CheckOutcome::not_allowed, {verify, line0, refused}},
      {"no separators", one, trusted, bare, true, CheckOutcome::not_allowed, {verify, line0, refused}},
      {"empty pin", one, trusted, "", true, CheckOutcome::not_allowed, {verify, line0, refused}},
      {"white space pin", one, trusted, " \t ", true, CheckOutcome::not_allowed, {verify, line0, refused}},
      {"second certificate pinned", chain, trusted, ca_fp, true, CheckOutcome::not_allowed,
       {verify, line0, line1, refused}},
      // Several pins: any one of them lets the end-entity certificate through.
      {"old pin, then new", one, trusted, other_fp + "," + leaf_fp, true, CheckOutcome::allowed, {verify, line0}},
      {"new pin, then old", one, trusted, leaf_fp + "," + other_fp, true, CheckOutcome::allowed, {verify, line0}},
      {"pins with padding", one, trusted, " \t" + lower + "\n ,\xe3\x80\x80" + other_fp + " ", true,
       CheckOutcome::allowed, {verify, line0}},
      {"pins matching neither", chain, trusted, other_fp + ", " + ca_fp, true, CheckOutcome::not_allowed,
       {verify, line0, line1, refused}},
      // A list with a member that is no fingerprint allows nothing, even a certificate it names.
      {"pins with a malformed member", one, trusted, leaf_fp + "," + dashes, true, CheckOutcome::not_allowed,
       {verify, line0, refused}},
      {"pins with an empty member", one, trusted, leaf_fp + ",", true, CheckOutcome::not_allowed,
       {verify, line0, refused}},
      {"pins with an inner blank", one, trusted, other_fp + "," + leaf_fp.substr(0, 47) + " " + leaf_fp.substr(47),
       true, CheckOutcome::not_allowed, {verify, line0, refused}},
      {"only a comma", one, trusted, ",", false, CheckOutcome::not_allowed, {refused}},
      // The bytes that were hashed must be the certificate whose key signed the handshake.
      {"sent leaf not the verified one, pinned", chain, trusted, leaf_fp, true, CheckOutcome::not_allowed,
       {verify, line0, line1, refused}, p256, false},
      {"sent leaf not the verified one, trusted", one, trusted, {}, false, CheckOutcome::not_allowed, {refused}, p256,
       false},
      {"untrusted, no pin", chain, self_signed, {}, true, CheckOutcome::not_trusted,
       {verify, line0, line1,
        {error, "Server certificate is not trusted: self-signed certificate; pin it with --fingerprint"}}},
      {"no certificates", std::nullopt, trusted, leaf_fp, true, CheckOutcome::no_certificate, {verify, no_cert}},
      {"empty list", std::vector<Der>{}, trusted, {}, true, CheckOutcome::no_certificate, {verify, no_cert}},
      {"relayed, passes", chain, self_signed, leaf_fp, false, CheckOutcome::allowed, {}},
      {"relayed, refused", one, trusted, ca_fp, false, CheckOutcome::not_allowed, {refused}},
      {"relayed, untrusted", one, std::string("certificate has expired"), {}, false, CheckOutcome::not_trusted,
       {{error, "Server certificate is not trusted: certificate has expired; pin it with --fingerprint"}}},
      {"relayed, no certificate", std::nullopt, trusted, {}, false, CheckOutcome::no_certificate, {no_cert}},
      {"no key", one, trusted, leaf_fp, true, CheckOutcome::no_certificate, {verify, no_cert}, std::nullopt},
      {"RSA 2048 is enough", one, trusted, leaf_fp, true, CheckOutcome::allowed, {verify, line0}, rsa2048},
      {"weak key, pinned", chain, self_signed, leaf_fp, true, CheckOutcome::weak_key, {verify, line0, line1, weak_rsa},
       rsa1024},
      {"weak key, trusted", one, trusted, {}, true, CheckOutcome::weak_key, {verify, line0, weak_rsa}, rsa1024},
      {"weak key before a wrong pin", one, trusted, ca_fp, false, CheckOutcome::weak_key,
       {{error, "Server certificate key is too weak: EC 192 bits (80 bits of security, at least 112 needed)"}}, p192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps the lines of earlier cases out of the comparison, and it
    // must be in place before the check runs.
    CapturedLog captured;
    // The pin as the user typed it, normalised once as the start-up does.
    const IdentityRule rule{c.allowed ? std::optional(allowed_fingerprints(*c.allowed)) : std::nullopt};
    const auto& certificates = c.certificates;
    // An absent list and an empty one both become a null leaf. Testing for empty first matters,
    // because front() on an empty vector is undefined.
    const Der* leaf = certificates && !certificates->empty() ? &certificates->front() : nullptr;
    // The issuers are everything after the leaf: `chain` gives one, `one` gives none. subspan(1)
    // needs at least one element, which a non-null leaf guarantees. The span only views the vector
    // in `c`, which outlives the call.
    const auto issuers = leaf ? std::span<const Der>(*certificates).subspan(1) : std::span<const Der>{};
    EXPECT_EQ(judge_server_certificates(leaf, c.leaf_verified, issuers, c.key, c.trust_failure, rule,
                                        c.info_lines ? CheckLines::with_fingerprints : CheckLines::refusal_only),
              c.outcome);
    // Compares the whole list, so level, order and number of lines count. An empty expectation, as
    // for a relayed connection that passes, demands silence.
    EXPECT_EQ(captured.lines(), c.lines);
  }
}

// The check of a real connection takes what the handshake recorded: the chain as sent for the
// probe's lines, and afterwards, on the same connection, the end-entity certificate alone.
TEST(IdentityCertificateCheck, JudgesWhatTheHandshakeRecorded) {
  const auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  const auto leaf = test::make_credential({}, &ca);
  const std::string leaf_fp = cert_fingerprint(leaf.der());
  // The Certificate message is laid out differently in TLS 1.3 and TLS 1.2, so the recorded chain
  // is checked in both.
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    // The server is given the CA along with the leaf; that is what makes the line for certificate
    // 1 possible.
    test::TlsServer server(test::serving({leaf, ca}, test::Behaviour::echo, version));
    test::TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    ASSERT_EQ(test::text_of(ec), "ok");
    {
      // The inner scope ends this capture before the next one starts, so each sees the lines of
      // its own call.
      CapturedLog captured;
      // The pin is passed straight from cert_fingerprint, already in normal form, so
      // allowed_fingerprints is not needed. It matches the leaf, and the check passes even though
      // the chain turns out untrusted below.
      EXPECT_EQ(
          verify_server_certificates(stream.native_handle(), IdentityRule{{{leaf_fp}}}, CheckLines::with_fingerprints),
          CheckOutcome::allowed);
      EXPECT_EQ(captured.lines(), (std::vector<Line>{{info, "verify certificate..."},
                                                      {info, "Certificate 0 fingerprint: " + leaf_fp},
                                                      {info, "Certificate 1 fingerprint: " + cert_fingerprint(ca.der())}}));
    }
    CapturedLog captured;
    // On the same connection but without a pin, trust decides. The chain ends in the test's own
    // CA, which this client does not trust, and refusal_only leaves just the error line.
    EXPECT_EQ(verify_server_certificates(stream.native_handle(), IdentityRule{}, CheckLines::refusal_only),
              CheckOutcome::not_trusted);
    EXPECT_EQ(captured.lines(),
              (std::vector<Line>{{error, "Server certificate is not trusted: self-signed certificate in certificate chain; "
                                         "pin it with --fingerprint"}}));
  }
}

}  // namespace
}  // namespace qz
