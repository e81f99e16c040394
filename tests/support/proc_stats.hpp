// Figures about another process read from /proc: whether it still runs, the processor time it has
// used, its resident memory, and how often its main thread has waited.
#pragma once

#include <chrono>

namespace qz::test {

// Whether the process exists and has not ended (a process that has ended but is not yet reaped is
// a zombie, state 'Z').
bool running(int pid);

// User plus system time the process has used so far.
std::chrono::milliseconds cpu_time(int pid);

// VmRSS in bytes; -1 when it cannot be read.
long long resident_bytes(int pid);

// How often the process's main thread has given up the processor to wait for something
// (voluntary_ctxt_switches of its task); -1 when it cannot be read.
long long main_thread_waits(int pid);

}  // namespace qz::test
