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

#include "command.hpp"
#include "command_line.hpp"

namespace qz::cli {

// The values of the options that were given, by option id. Every required option has one.
using Values = std::map<std::string_view, std::string>;

// `argv` is the whole argument vector, the program path first.
std::variant<Values, CommandLineExit> parse(const Command& command, std::span<const char* const> argv,
                                            Styling styling);

}  // namespace qz::cli
