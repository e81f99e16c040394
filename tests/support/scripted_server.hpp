// A TCP server on 127.0.0.1 (any free port) whose every connection runs a handler that the test
// gives, on a thread of its own, with the connection's accept index (0 for the first). Meant for
// servers that misbehave on purpose: raw bytes, hand-made records, TLS sessions in odd states.
#pragma once

#include <cstdint>
#include <functional>

#include "support/loopback_server.hpp"

namespace qz::test {

class ScriptedServer {
 public:
  // `handler` runs once per connection and must not close `fd`: the server closes it when the
  // handler returns (a handler that wants a reset sets SO_LINGER to zero first). Every receive on
  // `fd` gives up after ten seconds.
  using Handler = std::function<void(int fd, int index)>;
  // Shuts every open connection down and waits for its handler when it goes.
  explicit ScriptedServer(Handler handler)
      : server_([handler = std::move(handler)](int fd, int index) {
          handler(fd, index);
          return LoopbackServer::AfterClose{};
        }) {}

  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

}  // namespace qz::test
