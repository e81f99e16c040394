/*
 * Checks the line that format_line builds from a level, a message and a time. Most expected texts
 * take their date and time from local_prefix, which formats the same second through the C library,
 * so they hold in whatever time zone the tests run. One test sets the zone for the whole process,
 * compares fixed texts and restores the zone before its checks.
 */
#include "logger/line_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qzlib::logger {
namespace {

using namespace std::chrono;
using spdlog::level::level_enum;

std::string line_of(level_enum level, std::string_view message, system_clock::time_point when) {
  fmt::memory_buffer line;
  format_line(line, level, message, when);
  return fmt::to_string(line);
}

// The date and time of `second` in the local time zone, as the line shows it before the milliseconds.
std::string local_prefix(sys_seconds second) {
  const std::time_t t = system_clock::to_time_t(second);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "--%Y-%m-%d--%H:%M:%S.", &local);
  return text;
}

// 2024-03-05 09:07:02 UTC, a whole second, so an offset added to it shows up directly as the
// milliseconds.
const sys_seconds some_second{seconds(1709629622)};

TEST(LineFormat, LevelNamesFollowTheTimestampUnpadded) {
  // critical has no name of its own and is shown as ERROR.
  const struct {
    level_enum level;
    const char* name;
  } cases[] = {{spdlog::level::err, "ERROR"},   {spdlog::level::warn, "WARN"},   {spdlog::level::info, "INFO"},
               {spdlog::level::debug, "DEBUG"}, {spdlog::level::trace, "TRACE"}, {spdlog::level::critical, "ERROR"}};
  for (const auto& c : cases)
    EXPECT_EQ(line_of(c.level, "message", some_second + milliseconds(41)),
              local_prefix(some_second) + "041--" + c.name + " message");
}

TEST(LineFormat, MillisecondsAreCutNotRounded) {
  // 999'600 µs would round to 1000 ms and no longer fit three digits or this second; cutting gives
  // 999.
  const struct {
    nanoseconds offset;
    const char* millis;
  } cases[] = {{nanoseconds(0), "000"},          {nanoseconds(1), "000"},
               {milliseconds(41), "041"},        {microseconds(999'600), "999"},
               {nanoseconds(999'999'999), "999"}, {milliseconds(100), "100"}};
  for (const auto& c : cases) {
    // Nanoseconds may be finer than the system clock's own unit, and such a time point does not
    // convert implicitly.
    const auto when = time_point_cast<system_clock::duration>(some_second + c.offset);
    EXPECT_EQ(line_of(spdlog::level::info, "m", when), local_prefix(some_second) + c.millis + "--INFO m")
        << c.offset.count();
  }
}

TEST(LineFormat, MessageIsWrittenAsIs) {
  const std::string prefix = local_prefix(some_second) + "000--";
  const struct {
    std::string_view message, line_tail;
  } cases[] = {{"", "INFO "}, {"two\nlines", "INFO two\nlines"}, {"{} 100%", "INFO {} 100%"}};
  // The message must not be taken as a format string, and no newline is added after it.
  for (const auto& c : cases) EXPECT_EQ(line_of(spdlog::level::info, c.message, some_second), prefix + std::string(c.line_tail));
}

TEST(LineFormat, TimestampIsLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv gave.
  const std::string previous = saved ? saved : "";
  // A second not formatted by any other case, so no cached text from another time zone applies.
  const sys_seconds second{seconds(1709629622 + 3600)};
  setenv("TZ", "UTC0", 1);
  tzset();
  const std::string utc = line_of(spdlog::level::warn, "x", second + milliseconds(7));
  // POSIX zone strings count westwards, so CET-1 is one hour ahead of UTC: 10:07:03 becomes
  // 11:07:03.
  setenv("TZ", "CET-1", 1);
  // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
  tzset();
  const std::string cet = line_of(spdlog::level::warn, "x", second + seconds(1) + milliseconds(7));
  if (saved) setenv("TZ", previous.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(utc, "--2024-03-05--10:07:02.007--WARN x");
  EXPECT_EQ(cet, "--2024-03-05--11:07:03.007--WARN x");
}

}  // namespace
}  // namespace qzlib::logger
