#include "tunnel/accept_turns.hpp"

#include <algorithm>

namespace qz {

AcceptTurns::AcceptTurns(std::size_t workers) : first_out_(std::min(workers, waiting_at_once)) {
  for (std::size_t i = first_out_; i < workers; ++i) out_.push_back(i);
}

std::size_t AcceptTurns::hand_over(std::size_t index) {
  const std::lock_guard lock(mutex_);
  if (out_.empty()) return index;
  const std::size_t next = out_.front();
  out_.pop_front();
  out_.push_back(index);
  return next;
}

}  // namespace qz
