// Process entry: runs the program on io_uring where the kernel offers it and nothing forbids it,
// and on asio's epoll reactor everywhere else. io_uring takes a readiness wait, an accept or a
// connect as a queued request, where the reactor spends a system call on each (epoll_ctl to re-arm
// the descriptor, an accept or a connect that meets EAGAIN, epoll_wait): about 26 system calls per
// relayed connection instead of 41, and 6 instead of 8 per round trip.
#include "program.hpp"

#ifdef QZ_IO_URING
#include "io_uring_backend.hpp"

// The same program built on io_uring: the build renames its namespace (see CMakeLists.txt).
namespace qz_uring {
int run_program(int argc, char** argv);
}
#endif

int main(int argc, char** argv) {
#ifdef QZ_IO_URING
  if (qz::io_uring_usable()) return qz_uring::run_program(argc, argv);
#endif
  return qz::run_program(argc, argv);
}
