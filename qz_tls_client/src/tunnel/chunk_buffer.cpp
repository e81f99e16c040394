#include "tunnel/chunk_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace qz {

#if QZ_PLAIN_CHUNKS

// The build that measures the pool against the plain alternative: every buffer from the heap,
// zero-filled by value-initialisation.
ChunkBuffer::ChunkBuffer() : data_(new char[capacity]()) {}

ChunkBuffer::~ChunkBuffer() { delete[] data_; }

#else

namespace {

// Slots are mapped this many at a time; the mapping is virtual until pages are touched.
constexpr std::size_t slots_per_block = 64;
// Returned slots that stay resident (at most 16 MiB), ready for the next connection without page
// faults. Beyond this many, returned slots give their pages back to the kernel, so that a burst of
// connections leaves little resident memory behind once it is over. Dropping pages is not cheap:
// madvise(MADV_DONTNEED) flushes the TLB of every processor that runs one of the process's
// threads, and the pages fault in again on next use, a cost that shows when many connections end
// together (bench/README.md has the figures).
constexpr std::size_t warm_limit = 1024;

// The buffer's size rounded up to whole pages, so that every slot starts on a page boundary.
std::size_t slot_stride() {
  const long size = sysconf(_SC_PAGESIZE);
  const std::size_t page = size > 0 ? static_cast<std::size_t>(size) : 4096;
  return (ChunkBuffer::capacity + page - 1) / page * page;
}

class SlotPool {
 public:
  SlotPool() : stride_(slot_stride()) {}

  char* take() {
    std::lock_guard lock(mutex_);
    if (!warm_.empty()) return pop(warm_);
    if (cold_.empty()) grow();
    return pop(cold_);
  }

  void give(char* slot, std::size_t used) {
    // A private anonymous page dropped with MADV_DONTNEED reads as zeros when next touched
    // (madvise(2)), so a slot is zero-filled again either by clearing what was written or by
    // dropping its pages.
    bool keep = false;
    {
      std::lock_guard lock(mutex_);
      keep = warm_.size() < warm_limit;
    }
    if (keep)
      std::memset(slot, 0, used);
    else if (used > 0)
      madvise(slot, stride_, MADV_DONTNEED);
    // Threads that find the last warm place free at the same moment each keep their slot: a few
    // over the limit do no harm, and both lists have room for every slot.
    std::lock_guard lock(mutex_);
    (keep ? warm_ : cold_).push_back(slot);
  }

 private:
  static char* pop(std::vector<char*>& list) {
    char* slot = list.back();
    list.pop_back();
    return slot;
  }

  // Maps a new block. Both lists are sized for every slot that exists, so that giving a slot back
  // never allocates.
  void grow() {
    void* block = mmap(nullptr, slots_per_block * stride_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    total_ += slots_per_block;
    try {
      warm_.reserve(total_);
      cold_.reserve(total_);
    } catch (...) {
      munmap(block, slots_per_block * stride_);
      total_ -= slots_per_block;
      throw;
    }
    for (std::size_t i = slots_per_block; i-- > 0;) cold_.push_back(static_cast<char*>(block) + i * stride_);
  }

  std::mutex mutex_;
  const std::size_t stride_;
  std::size_t total_ = 0;
  std::vector<char*> warm_;  // resident, zero-filled
  std::vector<char*> cold_;  // not resident: zero-filled on first touch
};

// Never destroyed: a buffer may be returned while static objects are destroyed at exit, and the
// mapped blocks live as long as the process.
SlotPool& pool() {
  static SlotPool* const instance = new SlotPool;
  return *instance;
}

}  // namespace

ChunkBuffer::ChunkBuffer() : data_(pool().take()) {}

ChunkBuffer::~ChunkBuffer() { pool().give(data_, used_); }

#endif

}  // namespace qz
