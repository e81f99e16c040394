// The fingerprint text as the user gives it, and the pin comparison after the handshake, with the
// input bytes standing in for a certificate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qzlib/utf8.hpp>

#include "check.hpp"
#include "identity/certificate_check.hpp"
#include "identity/fingerprint.hpp"

namespace {

using qz::CheckOutcome;

const qz::ServerKey strong_key{"EC", 256, 128};

// The decision on a chain, with the pins as a user types them, read once as the start-up does.
CheckOutcome judge(const std::vector<qz::Der>& certificates, const std::optional<std::string>& pin,
                   const std::optional<std::string>& trust_failure = std::nullopt,
                   const qz::ServerKey& key = strong_key, bool leaf_verified = true) {
  const qz::IdentityRule rule{pin ? std::optional(qz::allowed_fingerprints(*pin)) : std::nullopt};
  const qz::Der* leaf = certificates.empty() ? nullptr : &certificates.front();
  const auto issuers = leaf ? std::span<const qz::Der>(certificates).subspan(1) : std::span<const qz::Der>{};
  return qz::judge_server_certificates(leaf, leaf_verified, issuers, key, trust_failure, rule,
                                       qz::CheckLines::refusal_only);
}

CheckOutcome check(const std::vector<qz::Der>& certificates, const std::string& pin) { return judge(certificates, pin); }

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The trimming done the long way, as a second opinion: the text decoded into characters, the
// Unicode White_Space characters dropped from both ends (an invalid sequence is no white space),
// then ASCII letters upper-cased.
bool is_white_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string reference_normalize(std::string_view text) {
  std::vector<qzlib::utf8::Decoded> characters;
  for (std::string_view rest = text; !rest.empty();) {
    characters.push_back(qzlib::utf8::decode_first(rest));
    rest.remove_prefix(characters.back().length);
  }
  const auto blank = [](const qzlib::utf8::Decoded& d) { return d.valid && is_white_space(d.code_point); };
  std::size_t first = 0, last = characters.size();
  std::size_t begin = 0, end = text.size();
  while (first < last && blank(characters[first])) begin += characters[first++].length;
  while (last > first && blank(characters[last - 1])) end -= characters[--last].length;
  return upper(std::string(text.substr(begin, end - begin)));
}

bool is_hex_upper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The members of a list of pins, split the long way: at every ",".
std::vector<std::string> members(std::string_view text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == ',')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const qz::Der der(data, data + size);

  // Normalising is idempotent, only trims and upper-cases, and leaves no ASCII lower case.
  const std::string normal = qz::normalize_fingerprint(text);
  FUZZ_CHECK(qz::normalize_fingerprint(normal) == normal);
  FUZZ_CHECK(normal.size() <= text.size());
  FUZZ_CHECK(upper(text).find(normal) != std::string::npos);
  FUZZ_CHECK(normal == reference_normalize(text));
  for (char c : normal) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));

  // The fingerprint: 32 upper-case hexadecimal pairs joined by ":".
  const std::string fingerprint = qz::cert_fingerprint(der);
  FUZZ_CHECK(fingerprint.size() == 95);
  for (std::size_t i = 0; i < fingerprint.size(); ++i)
    FUZZ_CHECK(i % 3 == 2 ? fingerprint[i] == ':' : is_hex_upper(fingerprint[i]));
  FUZZ_CHECK(qz::normalize_fingerprint(fingerprint) == fingerprint);

  // The certificate's own fingerprint matches in every spelling a user may paste.
  const std::vector<qz::Der> chain{der};
  FUZZ_CHECK(check(chain, fingerprint) == CheckOutcome::allowed);
  FUZZ_CHECK(check(chain, lower(fingerprint)) == CheckOutcome::allowed);
  FUZZ_CHECK(check(chain, " \t" + lower(fingerprint) + "\r\n") == CheckOutcome::allowed);
  FUZZ_CHECK(check(chain, "\xe3\x80\x80" + fingerprint + "\xc2\xa0") == CheckOutcome::allowed);

  // One digit off, a separator changed, or an inner blank: refused.
  std::string off = fingerprint;
  off[size % 32 * 3] = off[size % 32 * 3] == 'F' ? '0' : 'F';
  FUZZ_CHECK(check(chain, off) == CheckOutcome::not_allowed);
  std::string dashed = fingerprint;
  dashed[2] = '-';
  FUZZ_CHECK(check(chain, dashed) == CheckOutcome::not_allowed);
  FUZZ_CHECK(check(chain, fingerprint.substr(0, 47) + " " + fingerprint.substr(47)) == CheckOutcome::not_allowed);

  // The pin names the end-entity certificate alone.
  const std::vector<qz::Der> issuer_first{qz::Der{0x30}, der};
  if (der != issuer_first.front()) FUZZ_CHECK(check(issuer_first, fingerprint) == CheckOutcome::not_allowed);

  // Several pins: the certificate's own among others, in either place, lets it through.
  const std::string other = qz::cert_fingerprint(qz::Der{0x30});
  FUZZ_CHECK(check(chain, other + "," + lower(fingerprint)) == CheckOutcome::allowed);
  FUZZ_CHECK(check(chain, " " + fingerprint + " ,\t" + other) == CheckOutcome::allowed);
  if (other != fingerprint) FUZZ_CHECK(check(chain, other + "," + off) == CheckOutcome::not_allowed);
  // ... but not beside a member that is no fingerprint.
  FUZZ_CHECK(check(chain, fingerprint + "," + dashed) == CheckOutcome::not_allowed);

  // The input itself as pins: allowed exactly when every member normalises to a fingerprint and
  // one of them is the certificate's.
  bool all_fingerprints = true, one_matches = false;
  for (const auto& member : members(text)) {
    const std::string normal_member = reference_normalize(member);
    bool well_formed = normal_member.size() == 95;
    for (std::size_t i = 0; well_formed && i < 95; ++i)
      well_formed = i % 3 == 2 ? normal_member[i] == ':' : is_hex_upper(normal_member[i]);
    all_fingerprints = all_fingerprints && well_formed;
    one_matches = one_matches || normal_member == fingerprint;
  }
  FUZZ_CHECK((check(chain, text) == CheckOutcome::allowed) == (all_fingerprints && one_matches));
  // A single value behaves as it did before lists: allowed exactly when it normalises to the fingerprint.
  if (text.find(',') == std::string::npos) FUZZ_CHECK((check(chain, text) == CheckOutcome::allowed) == (normal == fingerprint));
  // Bytes that are not the certificate OpenSSL verified pass no pin.
  FUZZ_CHECK(judge(chain, fingerprint, std::nullopt, strong_key, false) == CheckOutcome::not_allowed);

  // No certificate is never allowed, with or without a pin.
  FUZZ_CHECK(judge({}, text) == CheckOutcome::no_certificate);
  FUZZ_CHECK(judge({}, std::nullopt) == CheckOutcome::no_certificate);
  // Without a pin, the trust store's verdict decides.
  FUZZ_CHECK(judge(chain, std::nullopt, text) == CheckOutcome::not_trusted);
  FUZZ_CHECK(judge(chain, std::nullopt) == CheckOutcome::allowed);
  // A weak key is refused whatever the pin says.
  FUZZ_CHECK(judge(chain, fingerprint, std::nullopt, qz::ServerKey{"RSA", 1024, 80}) == CheckOutcome::weak_key);
  return 0;
}
