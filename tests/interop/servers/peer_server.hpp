// The common part of the interoperability suite's TLS echo servers written in C++: the command
// line, the loopback listener, one thread per connection, what a connection does (echo, reply at
// the end, or speak first) and the report line the test reads. Each TLS library provides only
// its session: handshake, read, write, key update, close_notify.
//
// Command line (the Go and Java servers take the same):
//   --cert FILE --key FILE      PEM chain (leaf first) and PKCS#8 key
//   --version 1.2|1.3           the only version accepted
//   --group P-256|P-384         the only key-exchange group accepted (default: the library's)
//   --mode echo|reply_at_end|server_first
//   --key-update requested|not_requested   a KeyUpdate before each 128 KiB the server writes
//   --tickets N                 TLS 1.3 session tickets after the handshake (default: the library's)
//   --require-client-cert
// Output: "port N" once listening on 127.0.0.1, then per connection, once it is closed:
//   "connection I version=1.3 resumed=0 received=N hash=HEX end=close_notify" (or end=error:...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qz::interop {

enum class Mode { echo, reply_at_end, server_first };
enum class KeyUpdate { none, requested, not_requested };

struct PeerOptions {
  std::string cert;
  std::string key;
  int version = 13;  // 12 or 13
  std::string group;  // "", "P-256" or "P-384"
  Mode mode = Mode::echo;
  KeyUpdate key_update = KeyUpdate::none;
  int tickets = -1;  // -1: the library's default
  bool require_client_cert = false;
};

// One accepted connection's TLS session, driven with blocking calls on its socket.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual bool handshake() = 0;
  // Bytes read (> 0), 0 at the client's close_notify, < 0 on a failure.
  virtual long read(char* buffer, std::size_t size) = 0;
  virtual bool write(const char* data, std::size_t size) = 0;
  virtual bool key_update(bool requested) = 0;
  // Sends `count` more TLS 1.3 session tickets; false when the library cannot.
  virtual bool send_tickets(int count) = 0;
  virtual bool close_notify() = 0;
  virtual bool resumed() = 0;
  // "1.2" or "1.3".
  virtual std::string version() = 0;
  // The library's description of the last failure.
  virtual std::string error() = 0;
};

// Makes a session for each accepted connection; the factory is built once from the options.
using SessionFactory = std::function<std::unique_ptr<PeerSession>(int fd)>;

// Runs the server until it is killed. `make_factory` gets the parsed options. With `sequential`,
// connections are served one after the other on the main thread (for libraries whose shared
// state is not thread-safe).
int run_peer_server(int argc, char** argv, const std::function<SessionFactory(const PeerOptions&)>& make_factory,
                    bool sequential = false);

}  // namespace qz::interop
