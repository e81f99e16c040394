// Connecting to the target by its address text.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <string>
#include <system_error>
#include <tuple>

namespace qz {

// Resolves `address` anew (a literal address at once, a host name on the blocking pool) and tries
// every resulting address in order on the calling coroutine's executor. The first connection that
// succeeds is returned; if none does, the error of the last attempt.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> connect(const std::string& address,
                                                                          asio::thread_pool& blocking);

}  // namespace qz
