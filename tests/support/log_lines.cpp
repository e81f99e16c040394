/*
 * Splits log text into lines and strips a line's fixed-width timestamp by matching it against a
 * pattern.
 */
#include "support/log_lines.hpp"

namespace qz::test {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::optional<std::string_view> after_stamp(std::string_view line) {
  // Each 'd' accepts any digit and every other character must match itself; only the shape counts,
  // not whether the date exists.
  constexpr std::string_view shape = "--dddd-dd-dd--dd:dd:dd.ddd--";
  if (line.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  return line.substr(shape.size());
}

}  // namespace qz::test
