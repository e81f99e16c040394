// The connection session: the start-up probe and the set-up of each accepted connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "tls/client_config.hpp"
#include "tls/server_name.hpp"

namespace qz {

// What every connection to the target needs, fixed at start-up. Each connection gets its own copy
// (one more reference to the shared configuration, its own copy of the server name).
struct Target {
  std::string address;                      // the `to_port` text, resolved anew at every connect
  TlsServerName name;
  std::optional<std::string> fingerprint;   // the allowed end-entity fingerprint, as typed
  std::shared_ptr<const TlsClientConfig> config;
  asio::thread_pool* blocking;              // where host-name lookups run
};

// A silent target must not hold a handshake for ever.
inline constexpr std::chrono::seconds handshake_timeout{30};

// Derives the server name from `to_port` (fatal stop "Invalid domain"), logs "connecting {}",
// connects (fatal stop "Failed to connect"), runs the handshake and takes in what a TLS 1.3 server
// sends right after it (fatal stop "Failed to connect TLS", also for a server that refuses the
// client with an alert there) and checks the server's certificates with their Info lines. A passed probe closes its
// connection with close_notify and yields the target; a refused server yields
// "server certificate refused".
asio::awaitable<std::tuple<std::error_code, std::optional<Target>>> start_up_probe(
    const std::string& to_port, std::optional<std::string> fingerprint,
    std::shared_ptr<const TlsClientConfig> config, asio::thread_pool& blocking);

// Sets up one accepted connection (connect, handshake, check) and relays it. Runs as a task of its
// own on the client socket's executor; every failure is logged and closes this connection only.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, Target target);

}  // namespace qz
