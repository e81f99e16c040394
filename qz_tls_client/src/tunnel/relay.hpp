// The byte relay between one local plain connection and its TLS connection to the target.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>

#include "tls/stream.hpp"
#include "tunnel/relay_spread.hpp"

namespace qz {

// Copies both directions until both have ended, or until the first error, which it returns. The
// client's end of data becomes close_notify and a TCP half-close towards the server; the server's
// close_notify becomes a TCP half-close towards the client. Logs nothing.
asio::awaitable<std::error_code> relay(asio::ip::tcp::socket& client, TlsStream& server);

// Relays and then closes both connections. A failure is logged as one Error line; the server's
// connection then closes without an alert and the client's with a reset, once the client has
// taken what was already queued for it (tunnel/connection_reset.hpp). A relay that carries bulk
// data may move to a less busy worker on the way (tunnel/relay_spread.hpp) and goes on there as a
// task of its own (spawn_connection).
asio::awaitable<void> run_relay(asio::ip::tcp::socket client, TlsStream server, RelayPlace place);

}  // namespace qz
