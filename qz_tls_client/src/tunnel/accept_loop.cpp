#include "tunnel/accept_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <exception>

#include "error.hpp"
#include "failure.hpp"
#include "log.hpp"
#include "tunnel/connection_setup.hpp"

namespace qz {
namespace {

using asio::experimental::as_tuple;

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

// A connection's task ends with an exception only when something outside its I/O fails (memory,
// an OpenSSL object that cannot be made). Unwinding has closed that connection's sockets; the
// line keeps the failure from passing unseen. Logging must not throw out of the completion
// handler, which runs inside the worker's io_context::run.
void log_connection_failure(std::exception_ptr failure, const asio::ip::tcp::endpoint& peer) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      QZ_ERROR("{}", connection_task_failure(peer, e.what()));
    } catch (...) {
      QZ_ERROR("{}", connection_task_failure(peer, "unknown exception"));
    }
  } catch (...) {
    // The logger itself failed (it reports its own write failures); nothing better is left to do.
  }
}

}  // namespace

void spawn_connection(asio::io_context& worker, asio::awaitable<void> connection, const asio::ip::tcp::endpoint& peer) {
  asio::co_spawn(worker, std::move(connection), [peer](std::exception_ptr failure) {
    if (failure) log_connection_failure(failure, peer);
  });
}

asio::awaitable<std::error_code> accept_loop(asio::ip::tcp::acceptor& listener, Runtime& runtime,
                                             std::shared_ptr<const Target> target) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto& worker = runtime.next_worker();
    asio::ip::tcp::endpoint peer;
    // The accepted socket is registered with the worker that will run the connection, so the
    // connection never touches another thread's context.
    auto [ec, client] = co_await listener.async_accept(worker, peer, as_tuple(asio::use_awaitable));
    if (ec) {
      if (!transient(ec)) co_return ec;
      QZ_ERROR("{}", accept_failure(ec));
      pause.expires_after(accept_retry_pause);
      co_await pause.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    spawn_connection(worker, serve_connection(std::move(client), peer, target), peer);
  }
}

}  // namespace qz
