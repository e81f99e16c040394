#include "logger/line_format.hpp"

#include <ctime>
#include <iterator>

namespace qzlib::logger {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

namespace {
// The "--%Y-%m-%d--%H:%M:%S." part for one second of local time. glibc's localtime_r takes the
// lock of its time-zone state on every call (__tz_convert in time/tzset.c), so each thread keeps
// the text of the last second it formatted.
struct SecondText {
  std::time_t second = 0;
  bool valid = false;
  fmt::basic_memory_buffer<char, 32> text;
};

const fmt::basic_memory_buffer<char, 32>& second_text(std::time_t second) {
  thread_local SecondText cache;
  if (!cache.valid || cache.second != second) {
    std::tm local{};
    localtime_r(&second, &local);
    cache.text.clear();
    fmt::format_to(std::back_inserter(cache.text), "--{:04}-{:02}-{:02}--{:02}:{:02}:{:02}.",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                   local.tm_sec);
    cache.second = second;
    cache.valid = true;
  }
  return cache.text;
}
}  // namespace

void format_line(fmt::memory_buffer& line, spdlog::level::level_enum level, std::string_view message,
                 std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not a plain cast, so that an instant before 1970 still has a sub-second part in [0, 1s).
  const auto second = floor<seconds>(when);
  const auto millis = duration_cast<milliseconds>(when - second).count();
  const auto& prefix = second_text(system_clock::to_time_t(second));
  line.append(prefix.data(), prefix.data() + prefix.size());
  const char digits[] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                         static_cast<char>('0' + millis % 10), '-', '-'};
  line.append(digits, digits + sizeof digits);
  const auto name = level_name(level);
  line.append(name.data(), name.data() + name.size());
  line.push_back(' ');
  line.append(message.data(), message.data() + message.size());
}

}  // namespace qzlib::logger
