// Headers of GNU tar entries: the 512-byte block in front of an entry's data, preceded by a GNU
// long-name entry when the name does not fit the 100-byte name field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qzlib::logger {

inline constexpr std::size_t tar_block = 512;

struct TarEntry {
  std::string_view name;
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 00:00 UTC
  char type = '0';         // '0' regular file
};

// The bytes that precede the entry's data: one header block, or a "././@LongLink" entry (type
// 'L', its data the name and a NUL, padded to a block) and then the header block whose name field
// holds the first 100 bytes of the name.
std::string tar_headers(const TarEntry& entry);

// The number of zero bytes that pad `size` bytes of entry data to a whole block.
inline std::size_t tar_padding(std::uint64_t size) {
  return static_cast<std::size_t>((tar_block - size % tar_block) % tar_block);
}

}  // namespace qzlib::logger
