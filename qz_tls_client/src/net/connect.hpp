// Connecting a TCP socket to the first of a list of addresses that answers, within a time limit.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <system_error>
#include <tuple>
#include <vector>

namespace qz {

// Tries every address in order on the calling coroutine's executor. The first connection that
// succeeds is returned; if none does, the error of the last attempt (errc::no_addresses for an
// empty list). Attempts still unfinished after `limit`, all addresses together, fail with ETIMEDOUT
// ("Connection timed out (os error 110)") and leave the socket closed.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> connect_first(
    const std::vector<asio::ip::tcp::endpoint>& addresses, std::chrono::steady_clock::duration limit);

}  // namespace qz
