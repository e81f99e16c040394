// Deadlines: an operation raced against a timer with asio's || operator. When the timer wins, ||
// cancels the operation through its cancellation slot (the pending socket wait completes with
// operation_aborted) and waits for it to finish before it resumes the caller, so nothing of the
// operation is left running.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>
#include <utility>

namespace qz {

// Runs `operation` (an asio::awaitable<std::error_code>) for at most `limit`: its own result when it
// finishes in time, `expired` when the limit passes first.
template <class Operation>
asio::awaitable<std::error_code> within(std::chrono::steady_clock::duration limit, Operation operation,
                                        std::error_code expired) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(operation) ||
                          timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return expired;
  co_return std::get<0>(result);
}

}  // namespace qz
