// qzlib::logger: the process-wide logger of qz programs.
//
// init_logger prepares the log directory, opens the current log file for appending, archives
// rotated files that an earlier run left behind, and installs spdlog loggers whose lines go first to
// the size-limited log file and then to standard output. Lines read
// "--2024-03-05--09:07:02.041--INFO message" in local time. Only Error, Warn and Info reach an
// output; Debug and Trace are discarded before formatting.
//
// Every line is in the file when the logging call returns. Standard output gets its copy from a
// queue that a thread of its own writes out in order, so a standard output that stops draining
// never holds up a logging thread: once the queue is full, lines are left out of standard output
// (never out of the file) until it has drained, and then one line "{n} log lines were not written
// to standard output" goes to both outputs at Warn.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "qzlib/logger_errc.hpp"

namespace qzlib::logger {

// Installs the process-wide logger. `path` names the current log file; its parent is the log
// directory (the working directory when `path` has no parent). The directory is created when
// missing and is opened once, without following a link; every log file is then reached through
// that handle and never through a link. Refused: a log directory that is a link (ELOOP) or no
// directory (ENOTDIR), that belongs to another user than the effective one, or that others may
// write to without the sticky bit. Only regular files of the effective user with a single link are
// read, written, renamed, packed or removed; anything else under a log name is left alone with an
// Error line naming it. When that is the current log file, the process logs to standard output
// only. Returns a file-system error (with the system's code) or errc::already_installed. Only the
// first successful call installs; later calls still create the file and archive leftovers.
std::error_code init_logger(const std::filesystem::path& path, std::uint64_t max_size);

// The most that the queue for standard output holds, in bytes of lines and their bookkeeping:
// about 1,500 lines of 60 to 100 characters, some seconds of a busy tunnel's log, while the lines
// are a small part of the process's memory. A standard output that falls further behind than
// that, on top of what its own pipe or terminal holds, has stopped rather than slowed.
inline constexpr std::size_t console_queue_bytes = 256 * 1024;

// Waits until standard output has taken every line queued for it, but never past one second after
// the first call in the process, so that a standard output that has stopped draining holds the
// exit up for one second in all. A program calls it before it writes its own text to standard
// output or standard error at its end (help, version, a fatal stop), so that the text follows the
// log lines as it would without the queue; init_logger also registers it to run at exit. True
// when everything was written (or nothing is installed).
bool flush_console();

// A logger that carries `target` as its name and writes through the installed outputs. It may be
// made before init_logger: records logged before installation go nowhere, later ones are written.
std::shared_ptr<spdlog::logger> target_logger(const std::string& target);

}  // namespace qzlib::logger

// Logging with the caller's source location, which the output-failure report shows.
#define QZ_LOG(logger, level, ...) \
  (logger).log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
