#include "tunnel/accept_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "error.hpp"
#include "failure.hpp"
#include "log.hpp"
#include "net/endpoint.hpp"
#include "tunnel/accept_turns.hpp"
#include "tunnel/connection_setup.hpp"
#include "tunnel/connection_task.hpp"
#include "tunnel/relay_spread.hpp"

namespace qz {
namespace {

using asio::experimental::as_tuple;

using Clock = std::chrono::steady_clock;

constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// accept(2) failures that say something about the moment, not about the listener: running out of
// descriptors or memory, or a pending connection that died before it was taken (Linux reports
// ECONNABORTED, EPROTO and the network errors of the pending connection through accept). asio
// itself retries EINTR, ECONNABORTED and EPROTO without reporting them, as long as the acceptor's
// enable_connection_aborted option is off (socket_ops::non_blocking_accept), so those three never
// arrive here; they are listed so that the choice does not rest on that option.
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

// The pause after a transient failure, shared by every worker's loop: a shortage of descriptors
// or memory hits them all at once (each worker is woken for the same pending connection), and one
// line and one pause per shortage is what the log should show, whatever the number of workers.
class AcceptPause {
 public:
  // The end of the pause that a failure at `now` falls into, and whether this failure began it
  // (and so is the one to log).
  std::pair<Clock::time_point, bool> enter(Clock::time_point now) {
    auto until = until_.load(std::memory_order_relaxed);
    while (now.time_since_epoch().count() >= until) {
      const auto next = (now + accept_retry_pause).time_since_epoch().count();
      if (until_.compare_exchange_weak(until, next, std::memory_order_relaxed)) return {at(next), true};
    }
    return {at(until), false};
  }

 private:
  static Clock::time_point at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }
  std::atomic<Clock::rep> until_{0};
};

// What the workers' loops share: the pause after a transient failure, the turns at waiting on
// the listener and the way in which the worker that leaves the listener calls in the one that
// follows it, and the counts by which long transfers spread (tunnel/relay_spread.hpp). Each
// worker's call is touched only on that worker's own thread (it is posted there), and a worker
// out of turn waits on a timer of its own context, so that nothing of one worker outlives its
// context at shutdown, whatever the order in which the contexts go.
struct AcceptShared : std::enable_shared_from_this<AcceptShared> {
  explicit AcceptShared(const std::vector<std::unique_ptr<asio::io_context>>& workers)
      : turns(workers.size()), calls(workers.size()), spread(std::make_shared<RelaySpread>(workers)) {
    executors.reserve(workers.size());
    for (auto& worker : workers) executors.push_back(worker->get_executor());
  }

  struct Call {
    asio::steady_timer* waiting = nullptr;  // the timer of the worker's loop while it is out of turn
    bool made = false;                      // called in, and not yet back at the listener
  };

  // Calls worker `index` in: it registers its descriptor of the listener again and accepts.
  void call_in(std::size_t index) {
    asio::post(executors[index], [self = shared_from_this(), index] {
      auto& call = self->calls[index];
      call.made = true;
      if (call.waiting) call.waiting->cancel();
    });
  }

  AcceptPause pause;
  AcceptTurns turns;
  std::vector<asio::io_context::executor_type> executors;
  std::vector<Call> calls;
  std::shared_ptr<RelaySpread> spread;
};

// A descriptor of the listener held open while its worker is out of turn, outside every epoll set.
class HeldDescriptor {
 public:
  explicit HeldDescriptor(int fd) : fd_(fd) {}
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
  ~HeldDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// One worker's loop on its own descriptor of the listener: it runs on the worker's context, and the
// sockets it accepts are registered with that context, where their connections run. It accepts in
// turns (tunnel/accept_turns.hpp): out of turn, its descriptor leaves its context's epoll set, so
// that new clients do not wake it, until the worker before it calls it in.
asio::awaitable<std::error_code> accept_clients(asio::ip::tcp::acceptor listener, std::size_t index,
                                                std::shared_ptr<const Upstream> upstream,
                                                std::shared_ptr<AcceptShared> shared) {
  auto& worker = static_cast<asio::io_context&>(listener.get_executor().context());
  std::error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) co_return ec;
  asio::steady_timer timer(worker);
  bool in_turn = shared->turns.starts_waiting(index);
  for (;;) {
    if (!in_turn) {
      // asio's release() takes the descriptor out of the epoll set (EPOLL_CTL_DEL) without
      // closing it; assign() registers it again.
      HeldDescriptor held(listener.release(ec));
      if (ec) co_return ec;
      auto& call = shared->calls[index];
      asio::steady_timer waiting(worker, asio::steady_timer::time_point::max());
      call.waiting = &waiting;
      // The call cancels the wait; until it has been made, the timer never expires.
      while (!call.made) co_await waiting.async_wait(as_tuple(asio::use_awaitable));
      call = {};
      listener.assign(protocol, held.release(), ec);
      if (ec) co_return ec;
    }
    for (std::size_t accepted = 0; accepted < AcceptTurns::clients_per_turn;) {
      asio::ip::tcp::endpoint peer;
      auto [accept_error, client] = co_await listener.async_accept(peer, as_tuple(asio::use_awaitable));
      if (accept_error) {
        if (!transient(accept_error)) co_return accept_error;
        const auto [until, first] = shared->pause.enter(Clock::now());
        if (first) QZ_ERROR("{}", accept_failure(accept_error));
        timer.expires_at(until);
        co_await timer.async_wait(as_tuple(asio::use_awaitable));
        continue;
      }
      spawn_connection(worker, serve_connection(std::move(client), peer, upstream, RelayPlace(shared->spread, index)), peer);
      ++accepted;
    }
    const std::size_t next = shared->turns.hand_over(index);
    in_turn = next == index;
    if (!in_turn) shared->call_in(next);
  }
}

// A descriptor of the listening socket for one more worker. Every descriptor refers to the same
// socket (dup(2)), so the program still holds one listener and one backlog; each worker's context
// registers its own descriptor with its own epoll instance.
std::error_code duplicate(asio::ip::tcp::acceptor& listener, asio::io_context& worker, asio::ip::tcp::acceptor& copy) {
  std::error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) return ec;
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {errno, std::system_category()};
  copy = asio::ip::tcp::acceptor(worker);
  copy.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

asio::awaitable<std::error_code> accept_loop(asio::ip::tcp::acceptor& listener,
                                             const std::vector<std::unique_ptr<asio::io_context>>& workers,
                                             std::shared_ptr<const Upstream> upstream) {
  // A worker's loop ends only with an error that is not transient (or an exception); the first
  // one to end ends this task. The channel is safe to send to from any thread and holds one end
  // per worker, so no sender ever waits.
  using Ends = asio::experimental::concurrent_channel<void(std::error_code, std::exception_ptr)>;
  auto ends = std::make_shared<Ends>(co_await asio::this_coro::executor, workers.size());
  auto shared = std::make_shared<AcceptShared>(workers);
  std::vector<asio::ip::tcp::acceptor> acceptors;
  acceptors.reserve(workers.size());
  for (auto& worker : workers) {
    asio::ip::tcp::acceptor copy(*worker);
    if (auto ec = duplicate(listener, *worker, copy)) co_return ec;
    acceptors.push_back(std::move(copy));
  }
  // The main context's own descriptor goes: only the workers accept. It must leave the main
  // context's epoll set before it is closed. epoll keeps a registration for as long as any
  // descriptor refers to the same open file (epoll(7), questions and answers, Q6), and the workers'
  // duplicates do, so closing it alone would wake the main thread for every new connection. asio's
  // close() leaves the set to the kernel; release() takes the descriptor out (EPOLL_CTL_DEL)
  // without closing it.
  std::error_code ignored;
  const int main_descriptor = listener.release(ignored);
  if (main_descriptor >= 0) ::close(main_descriptor);
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    auto& worker = static_cast<asio::io_context&>(acceptors[i].get_executor().context());
    asio::co_spawn(worker, accept_clients(std::move(acceptors[i]), i, upstream, shared),
                   [ends](std::exception_ptr failure, std::error_code ec) { ends->try_send(ec, failure); });
  }
  auto [ec, failure] = co_await ends->async_receive(as_tuple(asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  co_return ec;
}

}  // namespace qz
