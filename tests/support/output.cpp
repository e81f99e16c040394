#include "support/output.hpp"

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

std::string without_stamp(std::string_view line) {
  constexpr std::size_t stamp = std::string_view("--2024-03-05--09:07:02.041--").size();
  return std::string(line.size() >= stamp ? line.substr(stamp) : line);
}

std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> lines = lines_of(text);
  for (auto& line : lines) line = without_stamp(line);
  return lines;
}

int occurrences(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qz::test
