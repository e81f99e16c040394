// The duration notation of the archiving messages: 2.5s, 1.2034ms, 17µs, 950ns.
#pragma once

#include <chrono>
#include <string>

namespace qzlib::logger {

// The largest unit of which the duration holds at least one whole (s, ms, µs, else ns), followed
// by the exact remainder as decimals with trailing zeros dropped; no full stop when it is zero.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace qzlib::logger
