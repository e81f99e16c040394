// A fatal stop ends the process during start-up: a report on standard error, no log line, exit
// status 101. Start-up steps raise it as an exception; the main function reports it after the main
// task has released what it held.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace qz {

struct FatalStop {
  std::string message;
  std::optional<std::error_code> error;
};

[[noreturn]] inline void fatal_stop(std::string message, std::optional<std::error_code> error = {}) {
  throw FatalStop{std::move(message), error};
}

// "thread 'main' stopped: <message>[: <diagnostic description of the error>]"
std::string fatal_report(const std::string& thread, const FatalStop& stop);

inline constexpr int fatal_status = 101;

}  // namespace qz
