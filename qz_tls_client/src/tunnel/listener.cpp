#include "tunnel/listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>

#include "command_line/endpoint.hpp"
#include "error.hpp"
#include "log.hpp"

namespace qz {
namespace {

using asio::experimental::as_tuple;

constexpr int backlog = 1024;
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// accept(2) failures that say something about the moment, not about the listener: running out of
// descriptors or memory, or a pending connection that died before it was taken (Linux reports
// ECONNABORTED, EPROTO and the network errors of the pending connection through accept).
bool transient(const std::error_code& ec) {
  if (!is_system_error(ec)) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EINTR:
    case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
  }
  return false;
}

}  // namespace

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::acceptor>> bind_listener(const std::string& listen_port,
                                                                                  asio::thread_pool& blocking) {
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
  auto [ec, endpoints] = co_await resolve_endpoint(listen_port, blocking);
  if (ec) co_return std::tuple{ec, std::move(acceptor)};
  ec = errc::no_addresses;
  for (const auto& endpoint : endpoints) {
    // open() sets no socket option (asio sets SO_REUSEADDR only in the acceptor's binding
    // constructor, which is not used here).
    std::error_code ignored;
    acceptor.close(ignored);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (!ec) break;
  }
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  co_return std::tuple{ec, std::move(acceptor)};
}

asio::awaitable<std::error_code> accept_loop(asio::ip::tcp::acceptor& listener, Runtime& runtime, const Target& target) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto& worker = runtime.next_worker();
    asio::ip::tcp::endpoint peer;
    // The accepted socket is registered with the worker that will run the connection, so the
    // connection never touches another thread's context.
    auto [ec, client] = co_await listener.async_accept(worker, peer, as_tuple(asio::use_awaitable));
    if (ec) {
      if (!transient(ec)) co_return ec;
      QZ_ERROR("accept failed: {}", describe(ec));
      pause.expires_after(accept_retry_pause);
      co_await pause.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(worker, serve_connection(std::move(client), peer, target), asio::detached);
  }
}

}  // namespace qz
