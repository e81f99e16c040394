#include "support/scripted_server.hpp"

#include "support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace qz::test {

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  // A handler's write to a client that has gone must fail with EPIPE, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = listen_loopback(0, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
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

void ScriptedServer::accept_loop() {
  for (int index = 0;; ++index) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_errno = errno;
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      if (stopping_ || (accept_errno != EINTR && accept_errno != ECONNABORTED)) return;
      --index;
      continue;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    open_.push_back(fd);
    workers_.emplace_back([this, fd, index] {
      handler_(fd, index);
      std::lock_guard done(mutex_);
      open_.erase(std::find(open_.begin(), open_.end(), fd));
      ::close(fd);
    });
  }
}

}  // namespace qz::test
