// A command as the parser reads it: a table of options and the texts around its help screen.
#pragma once

#include <span>
#include <string_view>

namespace qz::cli {

enum class Action {
  set,      // takes exactly one value
  help,     // prints the help screen
  version,  // prints the version line
};

// One option of a command: its names, its help text and what it does.
struct Option {
  std::string_view id;
  char short_name;
  std::string_view long_name;
  std::string_view value_name;  // empty for flags
  std::string_view help;
  bool required;
  Action action;
};

// A command: its name and version, the texts around its help screen and its options.
struct Command {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::string_view after_help;
  std::span<const Option> options;  // in help-screen order
};

inline bool takes_value(const Option& option) { return option.action == Action::set; }

}  // namespace qz::cli
