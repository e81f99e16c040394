// The file output: the rotating log file behind a mutex.
#pragma once

#include <mutex>
#include <string_view>
#include <system_error>

#include "logger/rotating_file_writer.hpp"

namespace qzlib::logger {

class FileOutput {
 public:
  explicit FileOutput(RotatingFileWriter writer) : writer_(std::move(writer)) {}

  // Hands the whole line, terminator included, to the writer as one write under the mutex, so
  // lines of different threads never interleave and a rotation never splits a line.
  std::error_code deliver(std::string_view line);

 private:
  std::mutex mutex_;
  RotatingFileWriter writer_;
};

}  // namespace qzlib::logger
