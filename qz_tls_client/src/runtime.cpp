#include "runtime.hpp"

#include <asio/ip/tcp.hpp>
#include <sched.h>

namespace qz {

namespace {
// getaddrinfo blocks; lookups beyond this many at once wait for a free thread.
constexpr std::size_t blocking_threads = 8;
}  // namespace

std::size_t Runtime::default_workers() {
  // sched_getaffinity counts the processors this process may run on, which is what a cgroup- or
  // taskset-limited service should size itself by; hardware_concurrency ignores the mask.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Runtime::Runtime(std::size_t workers) : blocking_(blocking_threads) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(workers_.back()->get_executor());
  }
  // asio creates a context's epoll instance with its first socket. Creating it now makes a
  // missing polling facility a start-up failure and keeps the descriptors of an idle process
  // the same before and after its first connections.
  asio::ip::tcp::socket{main_};
  for (auto& ctx : workers_) asio::ip::tcp::socket{*ctx};
  try {
    for (auto& ctx : workers_) threads_.emplace_back([c = ctx.get()] { c->run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

std::tuple<std::error_code, std::unique_ptr<Runtime>> Runtime::start(std::size_t workers) {
  // asio and std::thread report these failures only as exceptions; they become a value here.
  try {
    return {std::error_code{}, std::make_unique<Runtime>(workers)};
  } catch (const std::system_error& e) {
    return {e.code(), nullptr};
  }
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  main_.stop();
  guards_.clear();
  for (auto& ctx : workers_) ctx->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
  // Destroying a context destroys the coroutine frames still queued in it, which closes the
  // sockets that those frames own.
  workers_.clear();
}

}  // namespace qz
