// The whole program on one I/O backend. The build compiles the program twice, on asio's epoll
// reactor (namespace qz) and on io_uring (the namespace renamed qz_uring, see CMakeLists.txt); the
// process entry picks one when it starts.
#pragma once

namespace qz {

// Runs the program with the process's arguments and returns its exit status.
int run_program(int argc, char** argv);

}  // namespace qz
