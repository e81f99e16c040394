#include "tunnel/connect.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "command_line/endpoint.hpp"
#include "error.hpp"

namespace qz {

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> connect(const std::string& address,
                                                                          asio::thread_pool& blocking) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  auto [ec, endpoints] = co_await resolve_endpoint(address, blocking);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  ec = errc::no_addresses;
  for (const auto& endpoint : endpoints) {
    // A failed attempt leaves the socket closed, so each address starts from a fresh socket.
    std::error_code ignored;
    socket.close(ignored);
    std::tie(ec) = co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) break;
  }
  co_return std::tuple{ec, std::move(socket)};
}

}  // namespace qz
