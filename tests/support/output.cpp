/*
 * Cuts text into lines, drops their leading timestamps and counts substrings, with no shared
 * state.
 */
#include "support/output.hpp"

namespace qz::test {

std::string without_stamp(std::string_view line) {
  return std::string(qz::test::after_stamp(line).value_or(line));
}

std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> lines = lines_of(text);
  for (auto& line : lines) line = without_stamp(line);
  return lines;
}

int occurrences(std::string_view text, std::string_view what) {
  int n = 0;
  // Stepping one character on keeps overlaps: "aa" occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qz::test
