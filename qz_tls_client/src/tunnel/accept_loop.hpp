// The accept loops: every worker accepts its own clients from the listener, in turns with the
// others, and runs each one's task on its own context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <system_error>
#include <vector>

#include "tunnel/upstream.hpp"

namespace qz {

// Accepts clients for ever: every one of the `workers` contexts takes clients from `listener`
// through a descriptor of its own, a few of them at a time in turns (tunnel/accept_turns.hpp), and
// serves each with its own serve_connection task on its own context, for `upstream`. Transient failures
// (descriptor or memory shortage, a network error of a pending connection) are logged and retried
// after a pause that all workers share; any other failure ends this task with that error, so it
// never ends without one.
asio::awaitable<std::error_code> accept_loop(asio::ip::tcp::acceptor& listener,
                                             const std::vector<std::unique_ptr<asio::io_context>>& workers,
                                             std::shared_ptr<const Upstream> upstream);

}  // namespace qz
