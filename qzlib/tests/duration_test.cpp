/*
 * Checks the text that format_duration gives for a span of nanoseconds.
 */
#include "logger/duration.hpp"

#include <gtest/gtest.h>

namespace qzlib::logger {
namespace {

// Trailing zeros go and nothing is rounded up: 1'203'400 ns gives 1.2034ms, and 999'999 ns stays
// 999.999µs. Seconds are the top unit, and a negative span counts as zero.
TEST(Duration, LargestWholeUnitWithExactDecimals) {
  const struct {
    long long nanoseconds;
    const char* text;
  } cases[] = {
      {2'500'000'000, "2.5s"},   {1'203'400, "1.2034ms"},      {17'000, "17µs"},
      {950, "950ns"},            {0, "0ns"},                   {999, "999ns"},
      {1'000, "1µs"},            {1'001, "1.001µs"},           {999'999, "999.999µs"},
      {1'000'000, "1ms"},        {999'999'999, "999.999999ms"}, {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"}, {61'000'000'000, "61s"},  {-5, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(std::chrono::nanoseconds(c.nanoseconds)), c.text);
}

}  // namespace
}  // namespace qzlib::logger
