// The buffer of one relay direction: 16,384 bytes, the largest plaintext a TLS record carries
// (RFC 8446 section 5.1), so that a full chunk read from the client becomes one full record and a
// full record from the server is passed on in one send. Zero-filled when taken; a direction takes
// one only for a read and gives it back before it waits (tunnel/relay.cpp), so an idle connection
// holds none.
//
// The buffer comes from the heap. A pool of page-aligned slots of anonymous memory, cleared only as
// far as they were written, was measured against it and dropped: with no buffer held while a
// direction waits it saved nothing outside the benchmark's spread (bench/README.md).
#pragma once

#include <cstddef>
#include <memory>

namespace qz {

class ChunkBuffer {
 public:
  static constexpr std::size_t capacity = 16384;

  // Throws std::bad_alloc when there is no memory for it.
  ChunkBuffer() : data_(new char[capacity]()) {}

  char* data() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};

}  // namespace qz
