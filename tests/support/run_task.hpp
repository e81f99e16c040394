// Running one coroutine of the program to its end on a context of the test's own, bounded in time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace qz::test {

// Runs `task` on `io` until it finishes, at most `limit`; rethrows what the task threw and throws
// when it did not finish in time. The completion handler runs on the io_context's own thread
// (unlike asio::use_future, whose result may arrive from another thread after run_for returned).
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using Result = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Result> result;
  std::exception_ptr failure;
  bool done = false;
  // The result is taken inside the task, so that types that cannot be made empty (a socket in a
  // tuple) need no default value.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          result.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the task did not finish in time");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace qz::test
