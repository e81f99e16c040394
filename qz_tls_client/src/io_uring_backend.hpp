// The io_uring backend: whether the program may run on it here, and two adjustments to how asio
// uses liburing (made at link time, see io_uring_backend.cpp).
#pragma once

namespace qz {

// True when an io_uring instance of the size the program uses can be set up, accepts work and
// knows every operation that asio submits. False where the kernel has no io_uring or something
// forbids it: a seccomp filter (Docker's default profile, systemd's SystemCallFilter=@system-service
// in the packaged unit), the kernel.io_uring_disabled sysctl, or the locked-memory limit of
// kernels before 5.12, which charge the rings to RLIMIT_MEMLOCK.
bool io_uring_usable();

}  // namespace qz
