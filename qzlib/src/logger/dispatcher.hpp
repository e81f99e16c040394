// The sink that every logger of this library shares. It drops records until the outputs are
// installed, then formats each Info, Warn or Error record once and delivers the line to the file
// output and then to the console output.
#pragma once

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "logger/console_output.hpp"
#include "logger/file_output.hpp"

namespace qzlib::logger {

struct Outputs {
  Outputs(RotatingFileWriter writer, ConsoleOutput console, std::FILE* failures)
      : file(std::move(writer)), console(console), failures(failures) {}

  FileOutput file;
  ConsoleOutput console;
  std::FILE* failures = stderr;  // where failed deliveries are reported
};

class Dispatcher final : public spdlog::sinks::sink {
 public:
  Dispatcher() = default;
  ~Dispatcher() override;

  // Installs `outputs` unless outputs are already installed; only the first call succeeds, also
  // when two calls race. A refused configuration is released here.
  bool install(std::unique_ptr<Outputs> outputs);

  void log(const spdlog::details::log_msg& record) override;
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
