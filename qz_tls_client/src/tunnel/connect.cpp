#include "tunnel/connect.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>

#include "command_line/endpoint.hpp"
#include "error.hpp"

namespace qz {
namespace {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

// Tries every address in order; the first connection that succeeds ends the search.
asio::awaitable<std::error_code> connect_any(asio::ip::tcp::socket& socket,
                                             const std::vector<asio::ip::tcp::endpoint>& endpoints) {
  std::error_code ec = errc::no_addresses;
  for (const auto& endpoint : endpoints) {
    // A failed attempt leaves the socket closed, so each address starts from a fresh socket.
    std::error_code ignored;
    socket.close(ignored);
    std::tie(ec) = co_await socket.async_connect(endpoint, as_tuple(asio::use_awaitable));
    // operation_aborted: the deadline has passed and cancelled this attempt; no further one.
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  co_return ec;
}

}  // namespace

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> connect(const std::string& address,
                                                                          asio::thread_pool& blocking) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  auto [ec, endpoints] = co_await resolve_endpoint(address, blocking);
  if (ec) co_return std::tuple{ec, std::move(socket)};

  // A target whose SYNs are dropped would otherwise hold the connect for the kernel's SYN retries
  // (net.ipv4.tcp_syn_retries, about two minutes by default). When the deadline wins, || has
  // cancelled the attempt; closing the socket abandons its half-open connection.
  asio::steady_timer deadline(executor, connect_timeout);
  auto outcome = co_await (connect_any(socket, endpoints) || deadline.async_wait(as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    std::error_code ignored;
    socket.close(ignored);
    co_return std::tuple{std::error_code(ETIMEDOUT, std::system_category()), std::move(socket)};
  }
  co_return std::tuple{std::get<0>(outcome), std::move(socket)};
}

}  // namespace qz
