// Spreading long transfers over the workers.
//
// A worker accepts the clients of its turn (tunnel/accept_turns.hpp) and relays them, so
// connections that arrive together, such as a client's connection pool opening, share a few
// workers while the others sleep: 16 bulk transfers opened at once ran on 4 to 6 of 15 workers and
// moved about half of what they moved spread out (bench/README.md). Spreading the connections
// when they are accepted cost every new connection 11-19% more CPU, and most connections are
// short.
//
// So a connection stays where it was accepted until it has carried a fair amount of data. A relay
// looks at the spread at the end of each of its turns (1 MiB relayed, tunnel/relay.cpp): from its
// first look it counts as a bulk relay of its worker, and when another worker carries at least
// two bulk relays fewer than its own, the relay moves there, and the two counts change with it. A
// move costs a few system calls; a short connection never looks.
//
// A relay counts as bulk from its first look until it ends, also while it later sits idle: a
// wrong count costs no more than a move that did not pay, and a move is never undone by the next
// look, since it narrows the gap between the two counts.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qz {

class RelaySpread {
 public:
  explicit RelaySpread(const std::vector<std::unique_ptr<asio::io_context>>& workers);

  std::size_t workers() const { return contexts_.size(); }
  asio::io_context& context(std::size_t worker) const { return *contexts_[worker]; }
  std::size_t bulk_relays(std::size_t worker) const { return counts_[worker].value.load(std::memory_order_relaxed); }

  void add(std::size_t worker) { counts_[worker].value.fetch_add(1, std::memory_order_relaxed); }
  void remove(std::size_t worker) { counts_[worker].value.fetch_sub(1, std::memory_order_relaxed); }

  // The worker with the fewest bulk relays, when it has at least two fewer than `from`.
  std::optional<std::size_t> lighter_than(std::size_t from) const;

  // Moves one bulk relay's count from `from` to `to`, unless `to` no longer has at least two
  // fewer than `from` (another relay may have taken the place meanwhile).
  bool claim(std::size_t from, std::size_t to);

  // How many relays have moved so far.
  std::size_t moves() const { return moves_.load(std::memory_order_relaxed); }

 private:
  // One cache line each: the counts change on different processors.
  struct alignas(64) Count {
    std::atomic<std::size_t> value{0};
  };
  std::vector<asio::io_context*> contexts_;
  std::unique_ptr<Count[]> counts_;
  std::atomic<std::size_t> moves_{0};
};

// Where one connection's relay runs, and whether it counts as a bulk relay there. It goes with the
// connection when the relay moves, and takes the count away when the connection ends. A place
// without a spread (a single relay in a test) never looks.
class RelayPlace {
 public:
  RelayPlace() = default;
  RelayPlace(std::shared_ptr<RelaySpread> spread, std::size_t worker)
      : spread_(std::move(spread)), worker_(static_cast<std::uint32_t>(worker)) {}
  RelayPlace(RelayPlace&& other) noexcept;
  RelayPlace& operator=(RelayPlace&& other) noexcept;
  ~RelayPlace();

  std::size_t worker() const { return worker_; }
  asio::io_context& context() const { return spread_->context(worker_); }

  // A look: the relay counts as bulk from now on; the worker that it should move to, if any.
  std::optional<std::size_t> look();

  // Takes the place on `to` (RelaySpread::claim) after a look that found it; the relay then
  // belongs there.
  bool claim(std::size_t to);
  // Gives a claimed place back: the relay could not move and stays on `worker`.
  void return_to(std::size_t worker);

 private:
  void release();

  // Every connection's frames hold a place while it lasts: kept small.
  std::shared_ptr<RelaySpread> spread_;
  std::uint32_t worker_ = 0;
  bool counted_ = false;
};

}  // namespace qz
