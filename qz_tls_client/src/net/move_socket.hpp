// Moving a connected socket from one io_context to another.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>

namespace qz {

// Moves `socket`, which must have no operation outstanding, to `context`: its descriptor leaves
// the epoll set of the context that it is registered with and joins that of `context`, and the
// socket is in non-blocking mode afterwards. The connection itself is untouched: the descriptor
// stays the same, so whatever refers to it (an OpenSSL socket BIO) goes on working. On failure the
// socket stays with its old context, or, should it not get back there either, is closed.
std::error_code move_socket(asio::ip::tcp::socket& socket, asio::io_context& context);

}  // namespace qz
