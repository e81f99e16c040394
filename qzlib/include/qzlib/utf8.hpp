// qzlib::utf8: reading text that arrives as raw bytes (file names, command-line arguments) as
// UTF-8, strictly: overlong forms, surrogates and values above U+10FFFF are ill-formed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qzlib::utf8 {

// One decoding step: a code point and the bytes it used, or an ill-formed sequence whose `length`
// is its maximal subpart (at least one byte), the unit that Unicode replaces by one U+FFFD (The
// Unicode Standard, chapter 3.9, "U+FFFD Substitution of Maximal Subparts").
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the first character of a non-empty text.
Decoded decode_first(std::string_view bytes);

bool is_valid(std::string_view bytes);

// The text with every maximal ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append(std::string& out, char32_t code_point);

}  // namespace qzlib::utf8
