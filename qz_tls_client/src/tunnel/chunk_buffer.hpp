// The buffer of one relay direction: 8192 bytes, zero-filled when taken, returned when the
// direction ends.
//
// Buffers come from page-aligned slots of anonymous memory rather than from the heap, so that a
// page of a buffer becomes resident only when bytes are actually read into it. A connection that
// only ever carries short messages then keeps one page per direction resident instead of two,
// which is most of an idle connection's cost after the TLS session itself.
#pragma once

#include <cstddef>

namespace qz {

class ChunkBuffer {
 public:
  static constexpr std::size_t capacity = 8192;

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
