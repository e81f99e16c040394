#include "tunnel/connection_task.hpp"

#include <asio/co_spawn.hpp>

#include <exception>

#include "failure.hpp"
#include "log.hpp"
#include "net/endpoint.hpp"

namespace qz {
namespace {

// A connection's task ends with an exception only when something outside its I/O fails (memory,
// an OpenSSL object that cannot be made). Unwinding has closed that connection's sockets; the
// line keeps the failure from passing unseen. Logging must not throw out of the completion
// handler, which runs inside the worker's io_context::run.
void log_connection_failure(std::exception_ptr failure, const asio::ip::tcp::endpoint& peer) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      QZ_ERROR("{}", connection_task_failure(endpoint_text(peer), e.what()));
    } catch (...) {
      QZ_ERROR("{}", connection_task_failure(endpoint_text(peer), "unknown exception"));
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

}  // namespace qz
