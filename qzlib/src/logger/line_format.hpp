// The text of one log line: "--2024-03-05--09:07:02.041--INFO message", in local time.
#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <chrono>
#include <string_view>

namespace qzlib::logger {

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"; spdlog's critical level, which this library never
// uses itself, counts as an error.
std::string_view level_name(spdlog::level::level_enum level);

// Appends the timestamp of `when`, the level name, one blank and the message to `line`, without a
// terminator. The milliseconds are cut, never rounded: 12:00:00.9996 shows as 12:00:00.999.
void format_line(fmt::memory_buffer& line, spdlog::level::level_enum level, std::string_view message,
                 std::chrono::system_clock::time_point when);

}  // namespace qzlib::logger
