#include "tls/certificate_check.hpp"
#include "tls/fingerprint.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"
#include "support/certs.hpp"

namespace qz {
namespace {

std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

const std::string abc_fingerprint =
    "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD";

TEST(TlsFingerprint, FormatsTheSha256OfTheBytes) {
  EXPECT_EQ(cert_fingerprint(bytes("abc")), abc_fingerprint);
  const std::string empty = cert_fingerprint({});
  EXPECT_EQ(empty.substr(0, 11), "E3:B0:C4:42");
  EXPECT_EQ(empty.size(), 95u);
}

TEST(TlsFingerprint, NormalizesOnlyTheEnds) {
  struct Case {
    std::string given;
    std::string normalized;
  };
  const Case cases[] = {
      {"ab:cd", "AB:CD"},
      {"  ab:cd\t\n", "AB:CD"},
      {"\v\f\rab:cd \r\n", "AB:CD"},
      {"\xe3\x80\x80" "ab:cd" "\xe3\x80\x80", "AB:CD"},  // U+3000 ideographic space
      {"\xc2\x85\xc2\xa0" "ab" "\xe1\x9a\x80", "AB"},     // U+0085, U+00A0, U+1680
      {"\xe2\x80\x80\xe2\x80\x8a" "ab" "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "AB"},
      {"ab cd", "AB CD"},
      {"\xe2\x80\x8b" "ab", "\xe2\x80\x8b" "AB"},  // U+200B zero width space is not white space
      {"\xc3\xa9" "ab", "\xc3\xa9" "AB"},          // only ASCII letters change
      {"", ""},
      {" \t\xe3\x80\x80 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_fingerprint(c.given), c.normalized) << c.given;
}

// Collects the lines logged through the program's logger while it exists.
class CapturedLog {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  CapturedLog() : sink_(std::make_shared<Sink>()) { log().sinks().push_back(sink_); }
  ~CapturedLog() { std::erase(log().sinks(), sink_); }
  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

using Line = CapturedLog::Line;
constexpr auto info = spdlog::level::info;
constexpr auto error = spdlog::level::err;

TEST(TlsCertificateCheck, DecidesAndLogs) {
  const auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  const auto leaf = test::make_credential({}, &ca);
  const std::vector<Der> chain{leaf.der(), ca.der()};
  const std::string leaf_fp = cert_fingerprint(leaf.der());
  const std::string ca_fp = cert_fingerprint(ca.der());
  const Line verify{info, "verify certificate..."};
  const Line line0{info, "Certificate 0 fingerprint: " + leaf_fp};
  const Line line1{info, "Certificate 1 fingerprint: " + ca_fp};
  const Line refused{error, "Server certificate fingerprint is not allowed."};
  const Line no_cert{error, "can not get server's certification"};

  auto lower = leaf_fp;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto dashes = leaf_fp;
  std::replace(dashes.begin(), dashes.end(), ':', '-');
  auto bare = leaf_fp;
  std::erase(bare, ':');

  struct Case {
    const char* what;
    std::optional<std::vector<Der>> certificates;
    std::optional<std::string> trust_failure;
    std::optional<std::string> allowed;
    bool info_lines;
    CheckOutcome outcome;
    std::vector<Line> lines;
    std::optional<ServerKey> key = ServerKey{"EC", 256, 128};
  };
  const std::vector<Der> one{leaf.der()};
  const std::optional<std::string> trusted;
  const std::optional<std::string> self_signed = "self-signed certificate";
  const ServerKey rsa1024{"RSA", 1024, 80}, rsa2048{"RSA", 2048, 112}, p192{"EC", 192, 80};
  const Line weak_rsa{error, "Server certificate key is too weak: RSA 1024 bits (80 bits of security, at least 112 needed)"};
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
    CapturedLog captured;
    EXPECT_EQ(verify_server_certificates(c.certificates, c.key, c.trust_failure, c.allowed, c.info_lines), c.outcome);
    EXPECT_EQ(captured.lines(), c.lines);
  }
}

}  // namespace
}  // namespace qz
