#include "tunnel/chunk_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Which pages of the buffer are resident, as mincore(2) reports them.
std::vector<bool> resident_pages(const ChunkBuffer& buffer) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = (ChunkBuffer::capacity + page - 1) / page;
  std::vector<unsigned char> state(pages);
  EXPECT_EQ(mincore(buffer.data(), ChunkBuffer::capacity, state.data()), 0);
  std::vector<bool> resident;
  for (unsigned char s : state) resident.push_back((s & 1) != 0);
  return resident;
}

// Every buffer handed out must be zero-filled, however much of it the previous user wrote and
// however many buffers were given back at once: up to a thousand or so are cleared and kept
// resident, the rest have their pages dropped.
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
          buffers.back()->mark_used(used);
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

// The point of the buffer: a short message makes only the page it lands in resident.
TEST(TunnelChunkBuffer, OnlyWrittenPagesBecomeResident) {
#if QZ_PLAIN_CHUNKS
  GTEST_SKIP() << "this build takes its buffers from the heap, cleared whole";
#endif
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (page >= ChunkBuffer::capacity) GTEST_SKIP() << "pages of " << page << " bytes hold a whole buffer";
  // Far more buffers at once than the other tests ever hold, so that most of them come from memory
  // that nothing has touched yet (reading a page, as the zero checks do, maps it too).
  std::vector<std::unique_ptr<ChunkBuffer>> buffers;
  for (int i = 0; i < 4096; ++i) buffers.push_back(std::make_unique<ChunkBuffer>());
  std::size_t untouched_tails = 0;
  for (auto& b : buffers) {
    std::memset(b->data(), 1, 64);
    b->mark_used(64);
    const auto resident = resident_pages(*b);
    EXPECT_TRUE(resident.front());
    if (std::none_of(resident.begin() + 1, resident.end(), [](bool r) { return r; })) ++untouched_tails;
  }
  EXPECT_GE(untouched_tails, 2000u);
}

}  // namespace
}  // namespace qz
