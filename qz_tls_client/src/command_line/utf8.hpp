// UTF-8 checks for command-line arguments, which reach the program as raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::cli {

// One decoding step: a code point and the bytes it used, or an invalid sequence whose `length` is
// the maximal subpart of a well-formed sequence (at least one byte), as Unicode's "substitution of
// maximal subparts" counts it.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the first character of a non-empty text. Overlong forms, surrogates and values above
// U+10FFFF are invalid.
Decoded decode_first(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace qz::cli
