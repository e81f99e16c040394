#include "tunnel/relay_spread.hpp"

#include <utility>

namespace qz {

namespace {

// A move pays when it narrows the gap: the worker moved to has at least two bulk relays fewer, so
// that the next look, on either worker, does not move the relay back.
bool worth_a_move(std::size_t from_count, std::size_t to_count) { return to_count + 2 <= from_count; }

}  // namespace

RelaySpread::RelaySpread(const std::vector<std::unique_ptr<asio::io_context>>& workers)
    : counts_(std::make_unique<Count[]>(workers.size())) {
  contexts_.reserve(workers.size());
  for (const auto& worker : workers) contexts_.push_back(worker.get());
}

std::optional<std::size_t> RelaySpread::lighter_than(std::size_t from) const {
  const std::size_t here = bulk_relays(from);
  if (!worth_a_move(here, 0)) return std::nullopt;
  // The search starts after `from`, so that the relays of different workers do not all pick the
  // same worker among equals.
  std::size_t best = from;
  std::size_t least = here;
  for (std::size_t step = 1; step < workers(); ++step) {
    const std::size_t worker = (from + step) % workers();
    const std::size_t count = bulk_relays(worker);
    if (count < least) {
      least = count;
      best = worker;
    }
  }
  if (!worth_a_move(here, least)) return std::nullopt;
  return best;
}

bool RelaySpread::claim(std::size_t from, std::size_t to) {
  std::size_t seen = bulk_relays(to);
  if (!worth_a_move(bulk_relays(from), seen)) return false;
  if (!counts_[to].value.compare_exchange_strong(seen, seen + 1, std::memory_order_relaxed)) return false;
  remove(from);
  moves_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

RelayPlace::RelayPlace(RelayPlace&& other) noexcept
    : spread_(std::move(other.spread_)),
      worker_(other.worker_),
      counted_(std::exchange(other.counted_, false)) {}

RelayPlace& RelayPlace::operator=(RelayPlace&& other) noexcept {
  if (this != &other) {
    release();
    spread_ = std::move(other.spread_);
    worker_ = other.worker_;
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

RelayPlace::~RelayPlace() { release(); }

void RelayPlace::release() {
  if (counted_) spread_->remove(worker_);
  counted_ = false;
}

std::optional<std::size_t> RelayPlace::look() {
  if (!spread_) return std::nullopt;
  if (!counted_) {
    spread_->add(worker_);
    counted_ = true;
  }
  return spread_->lighter_than(worker_);
}

bool RelayPlace::claim(std::size_t to) {
  if (!spread_ || !counted_ || !spread_->claim(worker_, to)) return false;
  worker_ = static_cast<std::uint32_t>(to);
  return true;
}

void RelayPlace::return_to(std::size_t worker) {
  if (!spread_ || worker == worker_) return;
  if (counted_) {
    spread_->add(worker);
    spread_->remove(worker_);
  }
  worker_ = static_cast<std::uint32_t>(worker);
}

}  // namespace qz
