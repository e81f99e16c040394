#include "identity/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace qz {
namespace {

// The UTF-8 encodings of the Unicode White_Space characters beyond ASCII: U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_wide_white_space(std::string_view c) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
  if (c.size() == 2) return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
  if (c.size() != 3) return false;
  if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;
  if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;
  if (b(0) != 0xE2) return false;
  if (b(1) == 0x80) return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF;
  return b(1) == 0x81 && b(2) == 0x9F;
}

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character at the start (or end) of `text`, or 0. UTF-8 is
// self-synchronising: a lead byte never occurs inside another character, so matching a whole
// encoding at either end cannot cut a character in two.
std::size_t white_space_prefix(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.front())) return 1;
  for (std::size_t n : {std::size_t{2}, std::size_t{3}})
    if (text.size() >= n && is_wide_white_space(text.substr(0, n))) return n;
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.back())) return 1;
  for (std::size_t n : {std::size_t{2}, std::size_t{3}})
    if (text.size() >= n && is_wide_white_space(text.substr(text.size() - n))) return n;
  return 0;
}

}  // namespace

std::string cert_fingerprint(std::span<const unsigned char> der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("SHA-256 is not available");
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(95);
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

std::string normalize_fingerprint(std::string_view allowed) {
  while (std::size_t n = white_space_prefix(allowed)) allowed.remove_prefix(n);
  while (std::size_t n = white_space_suffix(allowed)) allowed.remove_suffix(n);
  std::string text(allowed);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool is_fingerprint(std::string_view text) {
  if (text.size() != 95) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> allowed_fingerprints(std::string_view allowed) {
  std::vector<std::string> list;
  for (std::size_t start = 0;;) {
    const std::size_t comma = allowed.find(',', start);
    auto member = normalize_fingerprint(allowed.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!is_fingerprint(member)) return {};
    list.push_back(std::move(member));
    if (comma == std::string_view::npos) return list;
    start = comma + 1;
  }
}

}  // namespace qz
