#include <qzlib/logger.hpp>
#include <qzlib/utf8.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "logger/dispatcher.hpp"
#include "logger/file_handle.hpp"
#include "logger/log_directory.hpp"
#include "logger/log_names.hpp"
#include "logger/rotating_file_writer.hpp"
#include "logger/startup_sweep.hpp"

namespace qzlib::logger {

std::error_code init_logger(const std::filesystem::path& path, std::uint64_t max_size) {
  // Only a missing directory is created; anything else under its name is judged as it is.
  LogDirectory directory;
  if (auto ec = LogDirectory::open(path.parent_path(), directory)) return ec;
  FileHandle file;
  std::uint64_t size = 0;
  struct stat found;
  std::string refused;
  if (auto ec = directory.open_log_file(LogNames(path).base_entry(), file, size, &found)) {
    // Anything but an own file under the base name may be another user's, planted in a directory
    // that others may write to: it is never written, renamed or packed. Its name is fixed, so no
    // other file can take its place; the process logs to standard output only rather than not
    // start at all.
    if (!is_left_alone(ec)) return ec;
    refused = left_alone_message(utf8::lossy(path.native()), found) + "; logging to standard output only";
  }
  if (auto ec = sweep_leftovers(directory, path)) return ec;

  std::unique_ptr<Outputs> outputs;
  try {
    outputs = std::make_unique<Outputs>(RotatingFileWriter(directory, path, max_size, std::move(file), size),
                                        STDOUT_FILENO, stderr, console_queue_bytes);
  } catch (const std::system_error& e) {
    return e.code();  // the console's writer thread could not be started
  }
  if (!process_dispatcher()->install(std::move(outputs))) return errc::already_installed;
  if (!refused.empty()) QZ_LOG(*target_logger("qzlib::logger"), spdlog::level::err, "{}", refused);
  // Also for a return from main or a call of exit() anywhere; a process ended by a signal loses
  // what is still queued for standard output (the file has every line).
  std::atexit([] { flush_console(); });
  return {};
}

bool flush_console() {
  static const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  return process_dispatcher()->flush_console(deadline);
}

std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  auto logger = std::make_shared<spdlog::logger>(target, process_dispatcher());
  // Debug and Trace never reach an output, so they are dropped before any formatting.
  logger->set_level(spdlog::level::info);
  return logger;
}

}  // namespace qzlib::logger
