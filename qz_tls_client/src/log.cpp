#include "log.hpp"

#include <fmt/format.h>

#include <cstdint>

#include <qzlib/utf8.hpp>

namespace qz {

std::string address_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
      continue;
    }
    if (byte >= 0x80) {
      // U+0080 to U+009F: terminals read some of them (U+009B, CSI) as the start of a control
      // sequence.
      const auto c = qzlib::utf8::decode_first(text.substr(i));
      if (c.valid && c.code_point >= 0x80 && c.code_point <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
        i += c.length - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace qz
