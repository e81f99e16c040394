#include "net/connect.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>

#include "deadline.hpp"
#include "net/each_address.hpp"

namespace qz {

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> connect_first(
    const std::vector<asio::ip::tcp::endpoint>& addresses, std::chrono::steady_clock::duration limit) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const auto attempt = [&socket](const asio::ip::tcp::endpoint& address) -> asio::awaitable<std::error_code> {
    // A failed attempt leaves the socket unusable, so each address starts from a fresh socket.
    std::error_code ec;
    socket.close(ec);
    std::tie(ec) = co_await socket.async_connect(address, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  // A target whose SYNs are dropped would otherwise hold the connect for the kernel's SYN retries
  // (net.ipv4.tcp_syn_retries, about two minutes by default).
  const auto ec = co_await within(limit, try_each_address(addresses, attempt),
                                  std::error_code(ETIMEDOUT, std::system_category()));
  if (ec) {
    // Closing abandons the half-open connection of an attempt that the deadline cancelled.
    std::error_code ignored;
    socket.close(ignored);
  }
  co_return std::tuple{ec, std::move(socket)};
}

}  // namespace qz
