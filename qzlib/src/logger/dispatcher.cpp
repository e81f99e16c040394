#include "logger/dispatcher.hpp"

#include "logger/failure_report.hpp"
#include "logger/line_format.hpp"

namespace qzlib::logger {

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
  const std::size_t text_size = line.size();
  line.push_back('\n');
  const std::string_view whole(line.data(), line.size());
  if (auto ec = outputs->file.deliver(whole)) report_failure(outputs->failures, whole.substr(0, text_size), record, ec);
  if (auto ec = outputs->console.deliver(whole))
    report_failure(outputs->failures, whole.substr(0, text_size), record, ec);
}

const std::shared_ptr<Dispatcher>& process_dispatcher() {
  // Never destroyed: detached archiving threads may still log, rotate and start further threads
  // while the process exits and static objects are being destroyed.
  static const auto* dispatcher = new std::shared_ptr<Dispatcher>(std::make_shared<Dispatcher>());
  return *dispatcher;
}

}  // namespace qzlib::logger
