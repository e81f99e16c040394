#include "tunnel/chunk_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qz {
namespace {

bool all_zero(const ChunkBuffer& buffer) {
  const char* data = buffer.data();
  return std::all_of(data, data + ChunkBuffer::capacity, [](char c) { return c == 0; });
}

// Every buffer handed out must be zero-filled, however much of it the previous user wrote and
// however many buffers were given back at once (the heap hands freed memory out again).
TEST(TunnelChunkBuffer, IsZeroFilledWhateverThePreviousUserWrote) {
  constexpr std::size_t full = ChunkBuffer::capacity;
  const std::size_t used_sizes[] = {0, 1, 64, 4095, 4096, 4097, 8192, full - 1, full};
  for (std::size_t used : used_sizes) {
    for (std::size_t count : {1, 1500}) {
      {
        std::vector<std::unique_ptr<ChunkBuffer>> buffers;
        for (std::size_t i = 0; i < count; ++i) {
          buffers.push_back(std::make_unique<ChunkBuffer>());
          ASSERT_TRUE(all_zero(*buffers.back())) << "used " << used << ", count " << count;
          std::memset(buffers.back()->data(), 0x5a, used);
        }
      }
      std::vector<std::unique_ptr<ChunkBuffer>> again;
      for (std::size_t i = 0; i < count; ++i) {
        again.push_back(std::make_unique<ChunkBuffer>());
        ASSERT_TRUE(all_zero(*again.back())) << "used " << used << ", count " << count;
      }
    }
  }
}

TEST(TunnelChunkBuffer, BuffersDoNotOverlap) {
  std::vector<std::unique_ptr<ChunkBuffer>> buffers;
  for (int i = 0; i < 200; ++i) buffers.push_back(std::make_unique<ChunkBuffer>());
  std::vector<const char*> starts;
  for (const auto& b : buffers) starts.push_back(b->data());
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(static_cast<std::size_t>(starts[i] - starts[i - 1]), ChunkBuffer::capacity);
}

}  // namespace
}  // namespace qz
