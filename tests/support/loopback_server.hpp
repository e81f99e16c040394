// The frame of the test servers: a listener on 127.0.0.1 that serves every accepted connection on
// a thread of its own and, when it goes, shuts every open connection down and waits for all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qz::test {

class LoopbackServer {
 public:
  // Runs once the connection's socket is closed; may be empty.
  using AfterClose = std::function<void()>;
  // Runs once per connection with its accept index (0 for the first) and must not close `fd`: the
  // server closes it when `serve` returns and only then runs what `serve` returned, so whatever
  // that makes known (a report, say) is known only once the server's side of the connection is
  // gone. Every receive on `fd` gives up after ten seconds, so no test waits longer on a silent
  // client.
  using Serve = std::function<AfterClose(int fd, int index)>;

  // `port` 0: any free port.
  explicit LoopbackServer(Serve serve, std::uint16_t port = 0);
  // Shuts every open connection down and waits for its thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits until `n` connections have been accepted in all; false at the deadline.
  bool wait_accepted(int n, std::chrono::milliseconds limit);

 private:
  void accept_loop();

  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable accepted_changed_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<int> open_;  // connections being served
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qz::test
