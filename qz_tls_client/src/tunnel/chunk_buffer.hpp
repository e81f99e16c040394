// The buffer of one relay direction: 16,384 bytes, the largest plaintext a TLS record carries
// (RFC 8446 section 5.1), so that a full chunk read from the client becomes one full record and a
// full record from the server is passed on in one send. Zero-filled when taken; a direction takes
// one only for a read and gives it back before it waits (tunnel/relay.cpp).
//
// Buffers come from page-aligned slots of anonymous memory rather than from the heap, so that a
// page of a buffer becomes resident only when bytes are actually read into it, and a returned slot
// is cleared only as far as it was written. Since a waiting direction holds no buffer, an idle
// connection keeps no buffer page resident either way: what the slots still save is the clearing
// and the page faults of buffers taken and given back for every read that follows a wait, and the
// resident pages of buffers in use, of which a short message touches one where a heap buffer
// cleared on allocation touches all four. Whether that earns the pool its place beside a plain
// heap buffer is for the benchmark to say: a build with -DQZ_PLAIN_CHUNKS=ON takes every buffer
// from `new char[capacity]()` instead (bench/README.md).
#pragma once

#include <cstddef>

namespace qz {

class ChunkBuffer {
 public:
  static constexpr std::size_t capacity = 16384;

  // Throws std::bad_alloc when no memory can be mapped.
  ChunkBuffer();
  ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  char* data() const { return data_; }

  // Records that bytes [0, n) have been written, so that returning the buffer clears exactly the
  // part that was used.
  void mark_used(std::size_t n) {
    if (n > used_) used_ = n;
  }

 private:
  char* data_;
  std::size_t used_ = 0;
};

}  // namespace qz
