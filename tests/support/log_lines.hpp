// The logger's output as the tests read it: its lines, and each line's message after the
// timestamp "--YYYY-MM-DD--HH:MM:SS.mmm--". The library's tests and the program's share them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

// The lines of `text` without their "\n" terminators; a last line without one is kept as well.
std::vector<std::string> lines_of(std::string_view text);

// What follows a leading timestamp, or nothing when `line` does not start with one.
std::optional<std::string_view> after_stamp(std::string_view line);

}  // namespace qz::test
