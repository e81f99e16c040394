// The sink that every logger of this library shares. It drops records until the outputs are
// installed, then formats each Info, Warn or Error record once and delivers the line to the file
// output and then hands it to the console output's queue.
#pragma once

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "logger/console_output.hpp"
#include "logger/file_output.hpp"

namespace qzlib::logger {

struct Outputs {
  Outputs(RotatingFileWriter writer, int console_fd, std::FILE* failure_stream, std::size_t console_limit);

  // Delivers a formatted line (terminator included) to the file output; a failure is reported on
  // `failures`.
  void to_file(const spdlog::details::log_msg& record, std::string_view line);

  FileOutput file;
  std::FILE* failures = stderr;  // where failed deliveries are reported
  // Last: its writer thread, which may write the notice about left-out lines to the file, starts
  // after the members above exist and is joined before they go.
  ConsoleOutput console;
};

class Dispatcher final : public spdlog::sinks::sink {
 public:
  Dispatcher() = default;
  ~Dispatcher() override;

  // Installs `outputs` unless outputs are already installed; only the first call succeeds, also
  // when two calls race. A refused configuration is released here.
  bool install(std::unique_ptr<Outputs> outputs);

  void log(const spdlog::details::log_msg& record) override;
  // Waits until standard output has taken the lines queued for it, or until `deadline`; true when
  // it has, or when nothing is installed.
  bool flush_console(std::chrono::steady_clock::time_point deadline);
  void flush() override {}
  // The line format is fixed.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::atomic<Outputs*> outputs_{nullptr};
};

// The one dispatcher of the process, shared by every logger from target_logger.
const std::shared_ptr<Dispatcher>& process_dispatcher();

}  // namespace qzlib::logger
