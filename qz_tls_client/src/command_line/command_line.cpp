#include "command_line.hpp"

namespace qz {

std::variant<CommandLineArgs, CommandLineExit> parse_command_line(std::span<const char* const>, Styling) {
  return CommandLineExit{2, "not built yet\n", true};
}

}  // namespace qz
