#include "identity/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <stdexcept>

#include <qzlib/utf8.hpp>

namespace qz {
namespace {

// The Unicode White_Space characters: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) {
  return (c >= U'\t' && c <= U'\r') || c == U' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the white-space character at the start of `text`, or 0.
std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const auto first = qzlib::utf8::decode_first(text);
  return first.valid && is_white_space(first.code_point) ? first.length : 0;
}

// The length of the white-space character at the end of `text`, or 0. UTF-8 is self-synchronising:
// of the last one to four bytes, only those that start at the last character's lead byte decode to
// a character that ends where the text does.
std::size_t white_space_suffix(std::string_view text) {
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    const auto last = qzlib::utf8::decode_first(text.substr(text.size() - n));
    if (last.valid && last.length == n) return is_white_space(last.code_point) ? n : 0;
  }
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
