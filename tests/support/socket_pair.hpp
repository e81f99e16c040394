// A connected pair of local stream sockets for the tests of what the program writes into a socket
// (the record-holding BIO, the OpenSSL calls over it), whose writing end is full after a few KiB.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace qz::test {

// A connected pair of local stream sockets, both non-blocking. The program writes into `near`, whose
// send buffer is small (the kernel's least, some 4.5 KiB, doubled: socket(7), SO_SNDBUF), so that
// it is full long before the record-holding BIO's 64 KiB are; the test plays the peer at `far`.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair: " << errno;
    near_ = fds[0];
    far_ = fds[1];
    const int small = 4096;
    ::setsockopt(near_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    ::close(near_);
    close_far();
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int near() const { return near_; }
  int far() const { return far_; }
  void close_far() {
    if (far_ >= 0) ::close(far_);
    far_ = -1;
  }

  // Everything that has arrived at the far end so far.
  std::string take() {
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(far_, buffer, sizeof buffer, 0)) > 0) data.append(buffer, static_cast<std::size_t>(n));
    return data;
  }
  // Fills the near socket with filler bytes until it takes no more; returns how many it took.
  std::size_t fill() {
    const std::string filler(4096, '#');
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::send(near_, filler.data(), filler.size(), MSG_NOSIGNAL)) > 0) total += static_cast<std::size_t>(n);
    return total;
  }

 private:
  int near_ = -1;
  int far_ = -1;
};

}  // namespace qz::test
