// qzlib::describe: the one display text of an error, shared by the log lines of the program and
// the library's own reports on standard error.
#pragma once

#include <string>
#include <system_error>

namespace qzlib {

// An operating-system error (std's system or generic category) reads like "No space left on
// device (os error 28)"; any other error reads as its category's message.
std::string describe(const std::error_code& error);

}  // namespace qzlib
