#include "io_uring_backend.hpp"

#include <liburing.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace qz {
namespace {

// Entries of every ring the program sets up. asio asks io_uring_queue_init for 16,384
// (asio/detail/io_uring_service.hpp, ring_size), which takes about 1.5 MiB of kernel memory per
// context for submission and completion queues that the program never fills: a context has a few
// operations per connection in flight, asio submits at least every 128 entries
// (submit_batch_size) and submits early when the queue is full, and completions beyond the
// completion queue (twice this size) wait in the kernel (IORING_FEAT_NODROP, checked below).
constexpr unsigned ring_entries = 1024;

// The operations asio's io_uring backend submits for what the program does: readiness waits,
// accepts, connects, socket reads and writes, timers, cancellation, and its own wake-up.
constexpr int asio_operations[] = {
    IORING_OP_NOP,     IORING_OP_POLL_ADD,       IORING_OP_POLL_REMOVE, IORING_OP_ASYNC_CANCEL,
    IORING_OP_TIMEOUT, IORING_OP_TIMEOUT_REMOVE, IORING_OP_ACCEPT,      IORING_OP_CONNECT,
    IORING_OP_READV,   IORING_OP_WRITEV,         IORING_OP_SENDMSG,     IORING_OP_RECVMSG,
};

bool knows_operations(io_uring& ring) {
  std::unique_ptr<io_uring_probe, decltype(&io_uring_free_probe)> probe(io_uring_get_probe_ring(&ring),
                                                                          &io_uring_free_probe);
  if (!probe) return false;
  return std::all_of(std::begin(asio_operations), std::end(asio_operations),
                     [&](int op) { return io_uring_opcode_supported(probe.get(), op) != 0; });
}

// A filter may allow setting a ring up and still refuse io_uring_enter: one no-op must complete.
bool completes_work(io_uring& ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (!sqe) return false;
  io_uring_prep_nop(sqe);
  io_uring_sqe_set_data(sqe, nullptr);
  if (io_uring_submit_and_wait(&ring, 1) != 1) return false;
  io_uring_cqe* cqe = nullptr;
  if (io_uring_peek_cqe(&ring, &cqe) != 0 || !cqe) return false;
  const bool ok = cqe->res == 0;
  io_uring_cqe_seen(&ring, cqe);
  return ok;
}

}  // namespace

bool io_uring_usable() {
  io_uring ring;
  io_uring_params params{};
  if (io_uring_queue_init_params(ring_entries, &ring, &params) < 0) return false;
  const bool usable = (params.features & IORING_FEAT_NODROP) != 0 && knows_operations(ring) && completes_work(ring);
  io_uring_queue_exit(&ring);
  return usable;
}

}  // namespace qz

// ld's --wrap=SYMBOL sends every call of SYMBOL in the program to __wrap_SYMBOL and makes the
// library's own reachable as __real_SYMBOL. asio calls both functions below from one place each
// (asio/detail/impl/io_uring_service.ipp: init_ring and submit_sqes).
extern "C" {
int __real_io_uring_queue_init(unsigned entries, io_uring* ring, unsigned flags);
int __real_io_uring_submit(io_uring* ring);

// asio's ring set-up, capped at the program's size (see ring_entries).
int __wrap_io_uring_queue_init(unsigned entries, io_uring* ring, unsigned flags) {
  return __real_io_uring_queue_init(std::min(entries, qz::ring_entries), ring, flags);
}

// Submission that leaves every consumed entry with no user data. asio 1.22 marks the requests whose
// completions it ignores (cancellations, the removal of its own wait timeout) by the user data 0
// that it assumes a fresh entry has, but liburing's io_uring_get_sqe hands out the slot as the
// previous request left it and io_uring_prep_rw does not clear user_data (liburing 2.3). Such a
// request then completes as whichever operation last used its slot: that operation's queue takes
// the cancellation's result (0, or -ENOENT when there was nothing to cancel) as its own, so an
// accept fails with ENOENT or a read reports bytes it never read. Later asio clears the field in
// its get_sqe. Without SQPOLL the kernel has read every entry it consumed by the time
// io_uring_enter returns, and it consumes them in order from the head it advances.
int __wrap_io_uring_submit(io_uring* ring) {
  const unsigned from = io_uring_smp_load_acquire(ring->sq.khead);
  const int submitted = __real_io_uring_submit(ring);
  const unsigned to = io_uring_smp_load_acquire(ring->sq.khead);
  for (unsigned i = from; i != to; ++i) ring->sq.sqes[i & ring->sq.ring_mask].user_data = 0;
  return submitted;
}
}
