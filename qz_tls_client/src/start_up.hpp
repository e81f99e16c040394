// How the start-up ends when it does not go on to serve. Failures are values (error.hpp): every
// start-up step returns one of these instead of throwing, and the main function turns it into the
// process's exit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qz {

struct StartUpEnd {
  int status = 0;
  std::string text;  // written as is, nothing when empty
  bool to_stderr = false;
};

// The result of a start-up step: its value, or how the start-up ends.
template <class T>
using OrEnd = std::variant<T, StartUpEnd>;

inline constexpr int fatal_status = 101;

// A fatal stop: status 101 and the report "thread 'main' stopped: <message>[: <error>]" on standard
// error; nothing goes to the log.
StartUpEnd fatal_stop(std::string_view message, std::optional<std::error_code> error = {});

// The main task ends with an error: status 1 and "Error: <error>" on standard error.
StartUpEnd error_end(const std::error_code& ec);

}  // namespace qz
