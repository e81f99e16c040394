#include "logger/console_output.hpp"

#include <fmt/format.h>

#include "logger/failure_report.hpp"
#include "logger/file_handle.hpp"
#include "logger/line_format.hpp"

namespace qzlib::logger {

ConsoleOutput::ConsoleOutput(int fd, std::size_t limit, std::FILE* failures, FileCopy file_copy)
    : fd_(fd), limit_(limit), failures_(failures), file_copy_(std::move(file_copy)), writer_([this] { run(); }) {}

ConsoleOutput::~ConsoleOutput() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

ConsoleOutput::Entry ConsoleOutput::make_entry(const spdlog::details::log_msg& record, std::string_view line) {
  const std::string_view target(record.logger_name.data(), record.logger_name.size());
  Entry entry;
  entry.text.reserve(line.size() + target.size());
  entry.text.append(line).append(target);
  entry.line_size = line.size();
  // The formatter puts the message last, just before the terminator.
  entry.message_at = line.size() - 1 - record.payload.size();
  entry.level = record.level;
  entry.source = record.source;
  return entry;
}

void ConsoleOutput::deliver(const spdlog::details::log_msg& record, std::string_view line) {
  Entry entry = make_entry(record, line);
  const std::size_t size = cost(entry);

  std::unique_lock lock(mutex_);
  // Once a line has been left out, the following ones are too until the queue has drained, so
  // that the notice stands where the gap is instead of after lines that came later.
  if (left_out_ > 0 || queued_bytes_ + size > limit_) {
    ++left_out_;
    return;
  }
  const bool idle = queue_.empty() && !writing_;
  queue_.push_back(std::move(entry));
  queued_bytes_ += size;
  lock.unlock();
  if (idle) queued_.notify_one();
}

bool ConsoleOutput::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return written_.wait_until(lock, deadline, [this] { return queue_.empty() && !writing_ && left_out_ == 0; });
}

void ConsoleOutput::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return !queue_.empty() || left_out_ > 0 || stopping_; });
    if (queue_.empty()) {
      // Lines are left out only while the queue holds some, so an empty queue with lines left out
      // means standard output has taken everything queued before the gap.
      if (left_out_ > 0) {
        queue_notice(lock);
        continue;
      }
      return;  // stopping, and everything is written
    }
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= cost(entry);
    writing_ = true;
    lock.unlock();
    write_out(entry);
    lock.lock();
    writing_ = false;
    written_.notify_all();
  }
}

void ConsoleOutput::queue_notice(std::unique_lock<std::mutex>& lock) {
  const std::string message = fmt::format("{} log lines were not written to standard output", left_out_);
  const spdlog::details::log_msg record(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, "qzlib::logger",
                                        spdlog::level::warn, message);
  fmt::memory_buffer formatted;
  format_line(formatted, record.level, message, record.time);
  formatted.push_back('\n');
  const std::string line(formatted.data(), formatted.size());
  Entry entry = make_entry(record, line);
  // The notice does not count against the limit: the queue is empty, and the notice must go out.
  queued_bytes_ += cost(entry);
  queue_.push_back(std::move(entry));
  left_out_ = 0;
  lock.unlock();
  file_copy_(record, line);
  lock.lock();
}

void ConsoleOutput::write_out(const Entry& entry) {
  const std::error_code error = write_all(fd_, std::string_view(entry.text.data(), entry.line_size));
  if (!error) return;
  const std::string_view target(entry.text.data() + entry.line_size, entry.text.size() - entry.line_size);
  const std::string_view message(entry.text.data() + entry.message_at, entry.line_size - 1 - entry.message_at);
  const spdlog::details::log_msg record(entry.source, target, entry.level, message);
  report_failure(failures_, std::string_view(entry.text.data(), entry.line_size - 1), record, error);
}

}  // namespace qzlib::logger
