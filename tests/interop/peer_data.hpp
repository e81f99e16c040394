// What the interoperability suite's servers and its test agree on: the bytes a server sends when it
// speaks first, and the checksum of what a server received (FNV-1a, 64 bits), which the Go and
// Java servers compute the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::interop {

// One MiB each way in every case.
inline constexpr std::size_t transfer_size = 1 << 20;
// A server with key updates sends one before each this many bytes it writes.
inline constexpr std::size_t key_update_interval = 128 << 10;

inline char server_byte(std::size_t i) { return static_cast<char>((i % 251) ^ (i >> 10)); }

inline std::uint64_t fnv1a(std::uint64_t hash, std::string_view data) {
  for (unsigned char c : data) hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}
inline constexpr std::uint64_t fnv1a_start = 0xcbf29ce484222325ULL;

inline std::string hex64(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 15];
  return text;
}

}  // namespace qz::interop
