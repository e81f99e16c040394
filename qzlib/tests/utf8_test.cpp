#include <qzlib/utf8.hpp>

#include <gtest/gtest.h>

#include <string>

namespace qzlib::utf8 {
namespace {

TEST(Utf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF", false, "a" + r},
      {"a\x80z", false, "a" + r + "z"},  // a continuation byte without a lead
      {"\xC0\xAF", false, r + r},  // overlong "/": C0 never leads
      {"\xE0\x80\x80", false, r + r + r},  // overlong: E0 needs A0..BF next
      {"\xE2\x82", false, r},  // cut off: one maximal subpart
      {"\xF0\x9F\x98", false, r},
      {"\xF0\x9F\x98x", false, r + "x"},
      {"\xED\xA0\x80", false, r + r + r},  // a surrogate is no character
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // beyond U+10FFFF
      {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8, DecodesCodePointsThatAppendRestores) {
  const struct {
    const char* bytes;
    char32_t code_point;
  } cases[] = {
      // Code points at the edges of each sequence length.
      {"A", U'A'},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.bytes;
    const Decoded d = decode_first(bytes + "rest");
    EXPECT_TRUE(d.valid) << bytes;
    EXPECT_EQ(d.length, bytes.size()) << bytes;
    EXPECT_EQ(d.code_point, c.code_point) << bytes;
    std::string out;
    append(out, c.code_point);
    EXPECT_EQ(out, bytes);
  }
}

}  // namespace
}  // namespace qzlib::utf8
