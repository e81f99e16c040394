// The task that serves one connection on its worker.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace qz {

// Starts one connection's task on `worker`. An exception that ends the task (memory, an OpenSSL
// object that cannot be made) is logged at Error with the client's address; it closes that
// connection only.
void spawn_connection(asio::io_context& worker, asio::awaitable<void> connection, const asio::ip::tcp::endpoint& peer);

}  // namespace qz
