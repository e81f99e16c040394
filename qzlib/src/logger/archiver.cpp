#include "logger/archiver.hpp"

#include <unistd.h>

#include <chrono>
#include <new>
#include <qzlib/logger.hpp>
#include <thread>

#include "logger/archive.hpp"
#include "logger/duration.hpp"

namespace qzlib::logger {

namespace {
void archive_rotated(spdlog::logger& logger, const std::string& rotated, const std::string& archive) {
  if (logger.should_log(spdlog::level::info))
    QZ_LOG(logger, spdlog::level::info, "start compressing log file {} -> {}", rotated, archive);
  const auto start = std::chrono::steady_clock::now();
  if (compress_log_file(rotated, archive, 9)) return;
  if (logger.should_log(spdlog::level::info))
    QZ_LOG(logger, spdlog::level::info, "compress log file {} -> {} -- time: {}", rotated, archive,
           format_duration(std::chrono::steady_clock::now() - start));
  ::unlink(rotated.c_str());
}
}  // namespace

std::error_code start_archiving(const std::string& rotated, const std::string& archive) {
  try {
    // Nobody joins the thread, and it may still run while the process exits and static objects are
    // destroyed. It therefore owns copies of its names and a reference to its logger, which keeps
    // the installed outputs (and with them the file writer and its mutex) alive.
    std::thread([rotated, archive, logger = target_logger("qzlib::logger")] {
      archive_rotated(*logger, rotated, archive);
    }).detach();
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return {ENOMEM, std::system_category()};
  }
  return {};
}

}  // namespace qzlib::logger
