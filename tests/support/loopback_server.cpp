#include "support/loopback_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "support/net.hpp"

namespace qz::test {

LoopbackServer::LoopbackServer(Serve serve, std::uint16_t port) : serve_(std::move(serve)) {
  // A server's write to a client that has gone must fail with EPIPE, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = listen_loopback(port, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown() wakes a thread blocked in accept() or recv() on these sockets.
    ::shutdown(listener_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
}

bool LoopbackServer::wait_accepted(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return accepted_changed_.wait_for(lock, limit, [&] { return accepted_ >= n; });
}

void LoopbackServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_errno = errno;
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      if (stopping_ || (accept_errno != EINTR && accept_errno != ECONNABORTED)) return;
      continue;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    open_.push_back(fd);
    workers_.emplace_back([this, fd, index = accepted_++] {
      const AfterClose after_close = serve_(fd, index);
      {
        // Under the lock that the destructor holds while it shuts the open connections down, so
        // that it never shuts down a descriptor that has been closed and perhaps reused.
        std::lock_guard done(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
      }
      if (after_close) after_close();
    });
    accepted_changed_.notify_all();
  }
}

}  // namespace qz::test
