#include "net/listen.hpp"

#include <asio/this_coro.hpp>

#include "net/each_address.hpp"
#include "net/resolve.hpp"

namespace qz {
namespace {

constexpr int backlog = 1024;

}  // namespace

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::acceptor>> listen_on_first(
    const std::vector<asio::ip::tcp::endpoint>& addresses) {
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
  const auto attempt = [&acceptor](const asio::ip::tcp::endpoint& address) -> asio::awaitable<std::error_code> {
    std::error_code ec;
    acceptor.close(ec);
    acceptor.open(address.protocol(), ec);
    // Without SO_REUSEADDR, bind fails with EADDRINUSE for as long as connections of an earlier
    // run that this side closed first sit in TIME_WAIT on the port (60 seconds on Linux), so a
    // restart would find its port taken. Linux still refuses the bind while another socket
    // listens on the same address, with or without the option (socket(7), SO_REUSEADDR), so a
    // second live instance fails as before.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(backlog, ec);
    co_return ec;
  };
  const auto ec = co_await try_each_address(addresses, attempt);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  co_return std::tuple{ec, std::move(acceptor)};
}

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::acceptor>> bind_listener(const std::string& listen_port,
                                                                                  asio::thread_pool& blocking) {
  auto [ec, addresses] = co_await resolve_endpoint(listen_port, blocking);
  if (ec) co_return std::tuple{ec, asio::ip::tcp::acceptor(co_await asio::this_coro::executor)};
  co_return co_await listen_on_first(addresses);
}

}  // namespace qz
