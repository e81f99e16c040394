// The start-up probe: one connection to the target before anything listens, so that a target that
// cannot be reached, or a server that would be refused, stops the program at once instead of failing
// every client later.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>

#include "start_up.hpp"
#include "tls/client_config.hpp"
#include "tunnel/target.hpp"

namespace qz {

// Reads the target from `to_port` (fatal stop "Invalid domain" when its host is no server name),
// logs "connecting {}", connects (fatal stop "Failed to connect"), runs the handshake and takes in
// what a TLS 1.3 server sends right after it (fatal stop "Failed to connect TLS", also for a server
// that refuses the client with an alert there), and checks the server's certificates with their
// Info lines. A server that passes gets a close_notify and the probe yields the target for every
// later connection; a refused server ends the start-up with "server certificate refused".
asio::awaitable<OrEnd<std::shared_ptr<const Target>>> start_up_probe(const std::string& to_port,
                                                                     const std::optional<std::string>& fingerprint,
                                                                     std::shared_ptr<const TlsClientConfig> config,
                                                                     asio::thread_pool& blocking);

}  // namespace qz
