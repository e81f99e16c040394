// The log-line formatter with arbitrary message bytes (invalid UTF-8, NULs, line breaks) at any
// level and any instant the system clock can hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>

#include "check.hpp"
#include "logger/line_format.hpp"

namespace {

// Input layout: one byte for the level, eight for the instant, the rest is the message.
constexpr std::size_t header_size = 9;

// The level names of the line format, by spdlog's level number: trace, debug, info, warn, err,
// critical and off. The library logs critical and off nowhere itself; they read as errors.
constexpr std::string_view level_texts[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "ERROR"};
static_assert(std::size(level_texts) == spdlog::level::n_levels);

// "--%Y-%m-%d--%H:%M:%S.mmm--" computed the plain way, from the nanosecond count.
std::string expected_timestamp(std::int64_t nanoseconds) {
  std::int64_t second = nanoseconds / 1'000'000'000;
  std::int64_t rest = nanoseconds % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    second -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(second);
  std::tm local{};
  FUZZ_CHECK(localtime_r(&t, &local) != nullptr);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "--%Y-%m-%d--%H:%M:%S.", &local);
  FUZZ_CHECK(n > 0);
  char millis[8];
  std::snprintf(millis, sizeof millis, "%03d--", static_cast<int>(rest / 1'000'000));
  return std::string(text, n) + millis;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < header_size) return 0;
  const auto level = static_cast<spdlog::level::level_enum>(data[0] % spdlog::level::n_levels);
  std::uint64_t raw = 0;
  std::memcpy(&raw, data + 1, sizeof raw);
  // Instants within about 146 years of 1970, where the clock's nanosecond count has room to round
  // down to a whole second.
  const std::int64_t nanoseconds = static_cast<std::int64_t>(raw >> 1) - (std::int64_t{1} << 62);
  const std::chrono::system_clock::time_point when{std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(nanoseconds))};
  const std::string_view message(reinterpret_cast<const char*>(data + header_size), size - header_size);

  // The formatter appends: what the buffer held stays in front.
  fmt::memory_buffer line;
  line.append(std::string_view("held"));
  qzlib::logger::format_line(line, level, message, when);
  const std::string_view text(line.data(), line.size());

  const std::string_view level_text = level_texts[level];
  const std::string expected =
      "held" + expected_timestamp(nanoseconds) + std::string(level_text) + " " + std::string(message);
  FUZZ_CHECK(text == expected);
  FUZZ_CHECK(qzlib::logger::level_name(level) == level_text);
  return 0;
}
