// Which workers wait on the listener, in turns.
//
// Every worker holds a descriptor of the listener, but only a few of them wait on it at any time.
// Each worker's context registers its descriptor with its own epoll instance, and the kernel wakes
// every epoll instance that holds a listening socket when a connection arrives (the registrations
// are not exclusive: asio adds EPOLLPRI, which EPOLLEXCLUSIVE does not allow, epoll_ctl(2)), so
// with all of them waiting a new client woke most of the workers for one accept. A worker that
// was woken for nothing still paid for the wake-up, and the connections spread over all workers,
// each of which slept between two of them. Measured on 15 processors (bench/README.md), 8 clients
// connecting in a loop: 0.41 against 0.60 CPU-ms per connection with 4 workers waiting in turns
// instead of all 15 at once; with 2 waiting, 16 uploads at once had 2 processors and lost a third
// of their throughput.
//
// Long connections must still spread over every processor, so the waiting workers take turns: a
// worker that has accepted its share of clients gives its place to the worker that has been out
// longest, which then waits on the listener in its stead. With 256 and 1,000 connections at once the
// throughput stayed that of all workers waiting. Fewer connections than a turn's share that arrive
// together (a client's pool opening) land on the waiting workers only: 16 at once start on 4 to 6
// of 15 workers. Spreading them here, by handing the turn over at 2 live connections, cost every
// new connection 14-19% more CPU (bench/README.md); instead, the relays that turn out to carry bulk
// data move to idle workers later (tunnel/relay_spread.hpp).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace qz {

class AcceptTurns {
 public:
  // The clients a worker accepts in one turn.
  static constexpr std::size_t clients_per_turn = 16;
  // How many of the workers wait on the listener at once.
  static constexpr std::size_t waiting_at_once = 4;

  explicit AcceptTurns(std::size_t workers);

  // Whether worker `index` waits on the listener from the start.
  bool starts_waiting(std::size_t index) const { return index < first_out_; }

  // Worker `index`, which waits on the listener and has accepted its share, gives its place to the
  // worker that has been out longest and goes out itself: the index of the worker that waits now,
  // `index` itself when every worker waits anyway.
  std::size_t hand_over(std::size_t index);

 private:
  std::size_t first_out_;
  std::mutex mutex_;
  std::deque<std::size_t> out_;  // the workers that do not wait, the one out longest first
};

}  // namespace qz
