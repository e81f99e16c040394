// Opening the local listener.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace qz {

// Opens a listener on the first of `addresses` that can be bound, with a backlog of 1024 and
// SO_REUSEADDR as its only socket option; the error of the last address tried otherwise
// (errc::no_addresses for an empty list). The acceptor belongs to the calling coroutine's executor.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::acceptor>> listen_on_first(
    const std::vector<asio::ip::tcp::endpoint>& addresses);

// Resolves the endpoint address `listen_port` (net/resolve.hpp) and listens on the first of its
// addresses that can be bound. Logs nothing.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::acceptor>> bind_listener(const std::string& listen_port,
                                                                                  asio::thread_pool& blocking);

}  // namespace qz
