// A TCP server on 127.0.0.1 (any free port) whose every connection runs a handler that the test
// gives, on a thread of its own, with the connection's accept index (0 for the first). Meant for
// servers that misbehave on purpose: raw bytes, hand-made records, TLS sessions in odd states.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qz::test {

class ScriptedServer {
 public:
  // `handler` runs once per connection and must not close `fd`: the server closes it when the
  // handler returns (a handler that wants a reset sets SO_LINGER to zero first). Every receive on
  // `fd` gives up after ten seconds.
  using Handler = std::function<void(int fd, int index)>;
  explicit ScriptedServer(Handler handler);
  // Shuts every open connection down and waits for its handler.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qz::test
