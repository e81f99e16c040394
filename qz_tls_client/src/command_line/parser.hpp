// A small table-driven command-line parser: a command is described by a table of options, and the
// parser produces the option values, or the help screen, the version line or a usage-error report
// in the layout of the widely used Rust `clap` 4 parser, so that the program's texts look as its
// users expect.
//
// Conventions: a value follows its option as the next argument (--name value, -n value) or is
// attached (--name=value, -nvalue, -n=value); each option may be given at most once; "--" ends the
// options and everything after it is positional. Positional arguments are not supported: each one
// is reported as unexpected.
//
// An argument that follows an option still waiting for its value is taken as that value unless it
// looks like an option itself (it starts with "-" and is not just "-"): then it is parsed as an
// option, so "-l -t x" reports that -l lacks its value and "-l -x" that -x is unexpected, as clap
// does. A value that starts with "-" can always be attached: "--fingerprint=-x" or "-f-x".
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "command_line.hpp"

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

// The values of the options that were given, by option id. Every required option has one.
using Values = std::map<std::string_view, std::string>;

// `argv` is the whole argument vector, the program path first.
std::variant<Values, CommandLineExit> parse(const Command& command, std::span<const char* const> argv,
                                            Styling styling);

// The name shown in usage lines: the file name of the program path, or the command's name when
// the path has none or it is not valid UTF-8.
std::string program_name(const Command& command, std::span<const char* const> argv);

std::string render_help(const Command& command, std::string_view program, bool styled);
std::string render_version(const Command& command);

}  // namespace qz::cli
