// Connecting to the target by its address text.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <string>
#include <system_error>
#include <tuple>

namespace qz {

// How long the attempts of one connect may take together, all of the target's addresses included.
inline constexpr std::chrono::seconds connect_timeout{30};

// Resolves `address` anew (a literal address at once, a host name on the blocking pool) and tries
// every resulting address in order on the calling coroutine's executor. The first connection that
// succeeds is returned; if none does, the error of the last attempt. Attempts still unfinished
// after connect_timeout fail with ETIMEDOUT ("Connection timed out (os error 110)"). The host-name
// lookup is not part of that time: it is bounded by the resolver's own timeouts (resolv.conf).
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> connect(const std::string& address,
                                                                          asio::thread_pool& blocking);

}  // namespace qz
