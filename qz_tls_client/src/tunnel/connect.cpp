/*
 * Chains the lookup and the connection attempts, so that one address text yields either a
 * connected socket or an error.
 */
#include "tunnel/connect.hpp"

#include <asio/this_coro.hpp>

#include "net/connect.hpp"
#include "net/resolve.hpp"

namespace qz {

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> connect(const std::string& address,
                                                                          asio::thread_pool& blocking) {
  auto [ec, endpoints] = co_await resolve_endpoint(address, blocking);
  // The tuple needs a socket even on failure; this one is unopened.
  if (ec) co_return std::tuple{ec, asio::ip::tcp::socket(co_await asio::this_coro::executor)};
  co_return co_await connect_first(endpoints, connect_timeout);
}

}  // namespace qz
