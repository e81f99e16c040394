// What the program wrote, as the tests read it: its lines, their messages without the timestamp,
// and how often a text occurs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

// The lines of `text` without their line breaks; a last line without one counts as well.
std::vector<std::string> lines_of(std::string_view text);

// A log line past its timestamp "--2024-03-05--09:07:02.041--", so from the level on; a line too
// short to hold one stays as it is.
std::string without_stamp(std::string_view line);

// Every line of `text`, without its timestamp.
std::vector<std::string> messages(std::string_view text);

// How often `what` occurs in `text`, overlapping occurrences included.
int occurrences(std::string_view text, std::string_view what);

}  // namespace qz::test
