// The texts that show a command: its help screen, its version line, and the usage line that the
// help screen and the usage errors share.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "command.hpp"
#include "theme.hpp"

namespace qz::cli {

// The name shown in usage lines: the file name of the program path, or the command's name when
// the path has none or it is not valid UTF-8.
std::string program_name(const Command& command, std::span<const char* const> argv);

// The form of an option in usage lines and error reports: "--listen_port <VALUE>", "--help".
std::string usage_form(const Option& option, const Painter& paint);

// "Usage: " and the usage text. With no option in `used` (indexes into the command's options) it
// is the general form: the program, "[OPTIONS]" when an optional option exists, then the required
// options. Otherwise it names the required options and then those in use, so that the line shows
// what was typed.
std::string usage_line(const Command& command, std::string_view program, std::span<const std::size_t> used,
                       const Painter& paint);

std::string render_help(const Command& command, std::string_view program, bool styled);
std::string render_version(const Command& command);

}  // namespace qz::cli
