#include "logger/duration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace qzlib::logger {

namespace {
// `whole` units and `part` of the next `digits` decimal places, e.g. (1, 203400, 6) -> "1.2034".
std::string decimal(std::uint64_t whole, std::uint64_t part, int digits, const char* unit) {
  if (part == 0) return fmt::format("{}{}", whole, unit);
  std::string fraction = fmt::format("{:0{}}", part, digits);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fmt::format("{}.{}{}", whole, fraction, unit);
}
}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  // The monotonic clock never goes back, so a negative span cannot occur; it shows as zero.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace qzlib::logger
