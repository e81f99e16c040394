// A TLS echo server on 127.0.0.1 for load tests: one thread serves thousands of connections at once
// (asio, one coroutine per connection). A connection echoes what it receives and answers the
// client's close_notify with its own, unless the first byte it receives asks for a drop: then the
// next three bytes (big-endian) say how many bytes it echoes before it ends without close_notify,
// with a TCP end ('F') or a reset ('R').
#pragma once

#include <cstdint>
#include <memory>

#include "support/certs.hpp"

namespace qz::test {

class EchoLoadServer {
 public:
  explicit EchoLoadServer(const Credential& credential);
  // Stops serving; connections still open are closed.
  ~EchoLoadServer();
  EchoLoadServer(const EchoLoadServer&) = delete;
  EchoLoadServer& operator=(const EchoLoadServer&) = delete;

  std::uint16_t port() const;
  // Connections whose handshake completed, over the server's life.
  std::uint64_t handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz::test
