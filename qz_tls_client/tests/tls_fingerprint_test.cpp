/*
 * Checks that a certificate fingerprint is the SHA-256 of the bytes in upper-case hex pairs joined
 * by colons, and that a fingerprint given as text is trimmed at its ends and upper-cased, with its
 * inside otherwise kept.
 */
#include "tls/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz {
namespace {

std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

const std::string abc_fingerprint =
    "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD";

TEST(TlsFingerprint, FormatsTheSha256OfTheBytes) {
  EXPECT_EQ(cert_fingerprint(bytes("abc")), abc_fingerprint);
  // Empty input is hashed like any other, not refused. The size is 32 pairs of digits and 31
  // colons: 64 + 31 = 95.
  const std::string empty = cert_fingerprint({});
  EXPECT_EQ(empty.substr(0, 11), "E3:B0:C4:42");
  EXPECT_EQ(empty.size(), 95u);
}

TEST(TlsFingerprint, NormalizesOnlyTheEnds) {
  struct Case {
    std::string given;
    std::string normalized;
  };
  // The literals are split after an escape because a hex escape takes in every hex digit that
  // follows, and "a" and "b" are such digits.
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

}  // namespace
}  // namespace qz
