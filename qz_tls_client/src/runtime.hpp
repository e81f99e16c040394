// The asynchronous runtime: the main task's context on the main thread, one single-threaded
// io_context per worker thread (each worker accepts and runs its own connections, so a
// connection's steps never need a strand), and a small pool of threads for blocking host-name
// lookups.
#pragma once

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace qz {

class Runtime {
 public:
  // One worker per logical processor that the process may run on, at least one.
  static std::size_t default_workers();

  // Starts the worker and blocking threads: the runtime, or the error of a thread or of the
  // system's polling facility that cannot be created.
  static std::tuple<std::error_code, std::unique_ptr<Runtime>> start(std::size_t workers = default_workers());

  // Throws std::system_error where start() reports the error.
  explicit Runtime(std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context of the main task, run by the main thread.
  asio::io_context& main() { return main_; }
  // The workers' contexts, one per worker thread.
  const std::vector<std::unique_ptr<asio::io_context>>& workers() const { return workers_; }
  // Threads on which blocking calls (getaddrinfo) may run.
  asio::thread_pool& blocking() { return blocking_; }

  // Stops every context and joins the threads, then destroys the workers' contexts: tasks still
  // running there are dropped at their point of suspension and their sockets closed.
  void shutdown();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  asio::io_context main_{1};
  std::vector<std::unique_ptr<asio::io_context>> workers_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

}  // namespace qz
