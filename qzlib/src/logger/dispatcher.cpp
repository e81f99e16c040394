#include "logger/dispatcher.hpp"

#include "logger/failure_report.hpp"
#include "logger/line_format.hpp"

namespace qzlib::logger {

Outputs::Outputs(RotatingFileWriter writer, int console_fd, std::FILE* failure_stream, std::size_t console_limit)
    : file(std::move(writer)),
      failures(failure_stream),
      console(console_fd, console_limit, failure_stream,
              [this](const spdlog::details::log_msg& record, std::string_view line) { to_file(record, line); }) {}

void Outputs::to_file(const spdlog::details::log_msg& record, std::string_view line) {
  if (auto ec = file.deliver(line)) report_failure(failures, line.substr(0, line.size() - 1), record, ec);
}

Dispatcher::~Dispatcher() { delete outputs_.load(); }

bool Dispatcher::install(std::unique_ptr<Outputs> outputs) {
  Outputs* expected = nullptr;
  if (!outputs_.compare_exchange_strong(expected, outputs.get(), std::memory_order_acq_rel)) return false;
  outputs.release();  // now owned through outputs_
  return true;
}

void Dispatcher::log(const spdlog::details::log_msg& record) {
  Outputs* outputs = outputs_.load(std::memory_order_acquire);
  if (!outputs) return;  // nothing is installed yet: the record goes nowhere
  if (record.level < spdlog::level::info) return;
  // spdlog read the clock when it made the record (details::log_msg's constructor calls
  // os::now()), on the logging thread and before any output lock, so both outputs show the same
  // timestamp.
  fmt::memory_buffer line;
  format_line(line, record.level, {record.payload.data(), record.payload.size()}, record.time);
  line.push_back('\n');
  const std::string_view whole(line.data(), line.size());
  outputs->to_file(record, whole);
  outputs->console.deliver(record, whole);
}

bool Dispatcher::flush_console(std::chrono::steady_clock::time_point deadline) {
  Outputs* outputs = outputs_.load(std::memory_order_acquire);
  return !outputs || outputs->console.flush(deadline);
}

const std::shared_ptr<Dispatcher>& process_dispatcher() {
  // Never destroyed: detached archiving threads may still log, rotate and start further threads
  // while the process exits and static objects are being destroyed.
  static const auto* dispatcher = new std::shared_ptr<Dispatcher>(std::make_shared<Dispatcher>());
  return *dispatcher;
}

}  // namespace qzlib::logger
