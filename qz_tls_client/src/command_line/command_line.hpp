// The command line: the command definition, its help screen, version line and usage errors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace qz {

struct CommandLineArgs {
  std::string listen_port, to_port;
  std::optional<std::string> fingerprint;  // kept exactly as typed
};

// The process ends inside parsing: help or version (status 0, standard output) or a usage error
// (status 2, standard error).
struct CommandLineExit {
  int status;
  std::string text;
  bool to_stderr;
};

// Where styling (bold, underline, colour) may be used: only on a terminal.
struct Styling {
  bool stdout_styled = false;
  bool stderr_styled = false;
};

// Styling for the process's standard output and standard error: each is styled only when it is a
// terminal that can show escape sequences (TERM set, not empty and not "dumb") and NO_COLOR is
// unset or empty.
Styling terminal_styling();

// `argv` is the whole argument vector, the program path first.
std::variant<CommandLineArgs, CommandLineExit> parse_command_line(std::span<const char* const> argv,
                                                                  Styling styling = {});

}  // namespace qz
