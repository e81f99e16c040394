// The console output: standard output's copy of every line, handed to a bounded queue that a thread
// of its own writes out in order. A logging thread never waits for standard output: a reader that
// stops draining (a paused terminal, a stalled pipe) costs the console lines, never the caller's
// time. Lines that find the queue full are left out and counted, and so is every further line
// until the queue has drained; then one notice says how many were lost, on standard output and,
// through `FileCopy`, in the file.
#pragma once

#include <spdlog/details/log_msg.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qzlib::logger {

class ConsoleOutput {
 public:
  // Takes the file's copy of the notice about left-out lines: its record and its whole line.
  using FileCopy = std::function<void(const spdlog::details::log_msg& record, std::string_view line)>;

  // Writes to descriptor `fd` with write(2), not through stdio, so that no stdio buffer is left
  // holding console text: the exit flushes every stdio stream without taking its lock
  // (glibc's _IO_cleanup), and a buffer waiting for a stalled pipe would hold the exit forever.
  // `limit` bounds the queue in bytes, lines and bookkeeping together. Failed writes are reported
  // on `failures`. Starts the writer thread; throws std::system_error when it cannot.
  ConsoleOutput(int fd, std::size_t limit, std::FILE* failures, FileCopy file_copy);
  // Lets the writer finish what is queued and joins it.
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Queues `line` (terminator included), or leaves it out when the queue is full or has not yet
  // drained since it was. `record` is the line's record, kept for the report of a failed write.
  void deliver(const spdlog::details::log_msg& record, std::string_view line);

  // Waits until every line queued so far, and a notice still owed, has been written, or until
  // `deadline`; true in the first case.
  bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  // A queued line with what the failure report needs of its record; the record's strings are the
  // caller's and gone once deliver returns, so the target is kept behind the line in `text`.
  struct Entry {
    std::string text;
    std::size_t line_size = 0;   // the line with its terminator: text[0, line_size)
    std::size_t message_at = 0;  // where the message starts within the line
    spdlog::level::level_enum level = spdlog::level::info;
    spdlog::source_loc source;
  };
  static Entry make_entry(const spdlog::details::log_msg& record, std::string_view line);
  static std::size_t cost(const Entry& entry) { return sizeof(Entry) + entry.text.capacity(); }

  void run();
  void queue_notice(std::unique_lock<std::mutex>& lock);
  void write_out(const Entry& entry);

  const int fd_;
  const std::size_t limit_;
  std::FILE* const failures_;
  const FileCopy file_copy_;

  std::mutex mutex_;
  std::condition_variable queued_;   // the writer waits here for lines
  std::condition_variable written_;  // flush waits here for the writer
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t left_out_ = 0;  // lines left out since the queue last drained
  bool writing_ = false;        // the writer holds a line taken from the queue
  bool stopping_ = false;
  std::thread writer_;          // last: started once everything it uses exists
};

}  // namespace qzlib::logger
