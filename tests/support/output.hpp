// What the program wrote, as the tests read it: its log file, its lines, their messages without the
// timestamp, and how often a text occurs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/log_lines.hpp"

namespace qz::test {

// A log line past its timestamp "--2024-03-05--09:07:02.041--", so from the level on; a line that
// does not start with one stays as it is.
std::string without_stamp(std::string_view line);

// Every line of `text`, without its timestamp.
std::vector<std::string> messages(std::string_view text);

// How often `what` occurs in `text`, overlapping occurrences included.
int occurrences(std::string_view text, std::string_view what);

}  // namespace qz::test
