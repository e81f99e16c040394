/*
 * Checks the way from certificate bytes to a list of pins that can be compared: hashing into
 * upper-case hex pairs, trimming and upper-casing typed text, and splitting it at commas.
 * Normalizing accepts text of any shape, whereas reading a list is all or nothing, so one
 * malformed member empties the whole result.
 */
#include "identity/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz {
namespace {

// Copies exactly the characters of the view, with no terminating null that would change the hash.
std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

const std::string abc_fingerprint =
    "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD";

TEST(IdentityFingerprint, FormatsTheSha256OfTheBytes) {
  EXPECT_EQ(cert_fingerprint(bytes("abc")), abc_fingerprint);
  const std::string empty = cert_fingerprint({});
  EXPECT_EQ(empty.substr(0, 11), "E3:B0:C4:42");
  // The 32 bytes of a SHA-256 make 64 hex digits with 31 colons between them, 95 characters in
  // all.
  EXPECT_EQ(empty.size(), 95u);
}

TEST(IdentityFingerprint, NormalizesOnlyTheEnds) {
  struct Case {
    std::string given;
    std::string normalized;
  };
  // Several literals are split before `ab` because a hex escape swallows every hex digit that
  // follows it: "\x80ab" would be one oversized escape.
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

TEST(IdentityFingerprint, ReadsAListOfAllowedFingerprints) {
  const std::string a = abc_fingerprint;
  const std::string b = cert_fingerprint({});
  std::string lower_b = b;
  for (char& c : lower_b)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  struct Case {
    std::string given;
    std::vector<std::string> allowed;
  };
  // Order and duplicates are kept, as `a` given twice comes back twice. "ab:cd" normalizes well
  // enough but is too short to be a fingerprint, and `b.substr(1)` lacks a single digit; both give
  // an empty list.
  const Case cases[] = {
      {a, {a}},
      {" " + a + "\n", {a}},
      {a + "," + b, {a, b}},
      {b + "," + a, {b, a}},
      {"\t" + a + " ,\xe3\x80\x80" + lower_b + "\r\n", {a, b}},
      {a + "," + a, {a, a}},
      // Anything that is no fingerprint allows nothing, in a list or alone.
      {"", {}},
      {",", {}},
      {a + ",", {}},
      {"," + a, {}},
      {a + ",," + b, {}},
      {a + "," + b.substr(1), {}},
      {a + ";" + b, {}},
      {a + " " + b, {}},
      {a.substr(0, 2) + "-" + a.substr(3), {}},
      {"ab:cd", {}},
      {a + ":", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_fingerprints(c.given), c.allowed) << c.given;
}

}  // namespace
}  // namespace qz
