// The console output: each line goes to standard output on delivery.
#pragma once

#include <cstdio>
#include <string_view>
#include <system_error>

namespace qzlib::logger {

class ConsoleOutput {
 public:
  explicit ConsoleOutput(std::FILE* stream = stdout) : stream_(stream) {}

  // Writes one whole line (terminator included) under the stream's lock and flushes it, so that a
  // reader of a pipe sees each line when it is logged rather than when a buffer fills.
  std::error_code deliver(std::string_view line);

 private:
  std::FILE* stream_;
};

}  // namespace qzlib::logger
