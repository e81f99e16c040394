/*
 * Converts between UTF-8 bytes and code points. Validation and lossy copying share one loop:
 * decode the front of the view, act on the result, drop the bytes it covered. The decoder reports
 * a length of at least 1 even for bad input, so both loops end. It reads the first byte unchecked,
 * so the view must not be empty.
 */
#include <qzlib/utf8.hpp>

namespace qzlib::utf8 {

Decoded decode_first(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  // The well-formed byte sequences of The Unicode Standard (chapter 3.9, table 3-7): the lead byte
  // fixes the length and the range allowed for the second byte; later bytes are always 80..BF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; a lower second byte would
    // be an overlong form. F0 90 does the same for U+10000.
    if (lead == 0xE0) low = 0xA0;
    // ED 9F BF is U+D7FF, so surrogates are refused; F4 8F likewise ends the range at U+10FFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const unsigned char b = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    // The length covers only the bytes accepted so far: E2 82 41 gives 2, so lossy writes one
    // U+FFFD and still keeps the 'A'.
    if (b < lo || b > hi) return {0, i, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode_first(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_first(bytes);
    if (d.valid)
      out.append(bytes.substr(0, d.length));
    else
      append(out, U'\uFFFD');
    bytes.remove_prefix(d.length);
  }
  return out;
}

// For example, U+FFFD takes the three-byte branch and becomes EF BF BD.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace qzlib::utf8
