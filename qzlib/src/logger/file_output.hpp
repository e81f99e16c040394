// The file output: the rotating log file behind a mutex, and the report of a failed delivery.
#pragma once

#include <spdlog/details/log_msg.h>

#include <cstdio>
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

// Writes to `stream` "Error performing logging.\n\tattempted to log: {line}\n\trecord: {record}\n
// \tlogging error: {error}", without a terminator after the error text. `line` is the line
// without its terminator; the record shows its level, target, message, module, file and line.
void report_failure(std::FILE* stream, std::string_view line, const spdlog::details::log_msg& record,
                    const std::error_code& error);

}  // namespace qzlib::logger
