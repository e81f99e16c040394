// The target: the one TLS server that every connection goes to, read from the `to_port` text once
// at start-up and shared, unchanged, by every connection of the run.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "net/resolve.hpp"
#include "tls/certificate_check.hpp"
#include "tls/client_config.hpp"
#include "tls/server_name.hpp"

namespace qz {

// How long each step of setting up a connection to the target may take.
struct Deadlines {
  // The TCP connect, all of the target's addresses together. The host-name lookup before it is
  // bounded by the resolver's own timeouts (resolv.conf(5)).
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
  // The TLS handshake: a silent server must not hold it for ever.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
};

struct Target {
  std::string address;  // the `to_port` text as typed, for log lines
  std::string host;     // the text before the first ":"
  std::uint16_t port = 0;
  TlsServerName name;   // the host as a server name
  IdentityRule identity;
  Deadlines deadlines;
  std::shared_ptr<const TlsClientConfig> config;
  asio::thread_pool* blocking = nullptr;  // where host-name lookups run
};

// Reads `to_port` into the address, host, port and name of a target. The host is the text before
// the first ":" (all of it when there is none) and must be a server name (target_server_name); the
// port is the whole text after that ":". So "a-b.c:1:2" has the host "a-b.c" and no valid port:
// the server name and the host that is looked up always come from the same reading. Errors, in this
// order: errc::invalid_server_name, errc::invalid_socket_address (no ":"), errc::invalid_port_value.
std::tuple<std::error_code, Target> parse_target(std::string_view to_port);

// The addresses of the target: its IPv4 address at once, or its host name looked up anew for this
// connection (net/resolve.hpp).
asio::awaitable<Resolved> resolve_target(const Target& target);

}  // namespace qz
