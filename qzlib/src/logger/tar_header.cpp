#include "logger/tar_header.hpp"

#include <algorithm>
#include <cstring>

namespace qzlib::logger {

namespace {
// Field offsets and widths of the GNU header (GNU tar manual, "Basic Tar Format").
struct Field {
  std::size_t offset, width;
};
constexpr Field name_field{0, 100}, mode_field{100, 8}, uid_field{108, 8}, gid_field{116, 8},
    size_field{124, 12}, mtime_field{136, 12}, checksum_field{148, 8}, devmajor_field{329, 8},
    devminor_field{337, 8};
constexpr std::size_t type_offset = 156, magic_offset = 257;

// Zero-filled octal digits followed by one NUL, filling the field.
void put_octal(char* header, Field field, std::uint64_t value) {
  const std::size_t digits = field.width - 1;
  char* out = header + field.offset;
  for (std::size_t i = digits; i-- > 0;) {
    out[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  out[digits] = '\0';
}

// Numbers too large for the octal digits are written the GNU way, in base 256: big-endian binary
// with the top bit of the first byte set (GNU tar manual, "Basic Tar Format"). Only a size of
// 8 GiB or more needs it.
void put_number(char* header, Field field, std::uint64_t value) {
  const std::size_t digits = field.width - 1;
  if (digits >= 22 || value >> (3 * digits) == 0) return put_octal(header, field, value);
  unsigned char* out = reinterpret_cast<unsigned char*>(header + field.offset);
  std::memset(out, 0, field.width);
  for (std::size_t i = field.width; i-- > 1 && value != 0;) {
    out[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
  out[0] |= 0x80;
}

std::string header_block(std::string_view name, const TarEntry& entry) {
  std::string block(tar_block, '\0');
  char* header = block.data();
  std::memcpy(header + name_field.offset, name.data(), std::min(name.size(), name_field.width));
  put_octal(header, mode_field, entry.mode);
  put_octal(header, uid_field, 0);
  put_octal(header, gid_field, 0);
  put_number(header, size_field, entry.size);
  put_number(header, mtime_field, static_cast<std::uint64_t>(std::max<std::int64_t>(entry.mtime, 0)));
  header[type_offset] = entry.type;
  // The GNU magic: "ustar " and the version " " with its NUL.
  std::memcpy(header + magic_offset, "ustar  ", 8);
  put_octal(header, devmajor_field, 0);
  put_octal(header, devminor_field, 0);
  // The checksum is the sum of all header bytes with its own field counted as blanks, written as
  // GNU tar writes it: six octal digits, a NUL and a blank.
  std::memset(header + checksum_field.offset, ' ', checksum_field.width);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  put_octal(header, {checksum_field.offset, 7}, sum);
  header[checksum_field.offset + 7] = ' ';
  return block;
}
}  // namespace

std::string tar_headers(const TarEntry& entry) {
  if (entry.name.size() <= name_field.width) return header_block(entry.name, entry);
  TarEntry long_name{.name = "././@LongLink", .mode = 0644, .size = entry.name.size() + 1, .mtime = 0, .type = 'L'};
  std::string bytes = header_block(long_name.name, long_name);
  bytes.append(entry.name);
  bytes.push_back('\0');
  bytes.append(tar_padding(long_name.size), '\0');
  bytes.append(header_block(entry.name, entry));
  return bytes;
}

}  // namespace qzlib::logger
