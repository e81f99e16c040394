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
void archive_rotated(spdlog::logger& logger, const LogDirectory& directory, const LogNames& names,
                     std::uint64_t index) {
  const std::string rotated = names.rotated(index), archive = names.archive(index);
  const std::string rotated_entry = names.rotated_entry(index), archive_entry = names.archive_entry(index);
  const auto leave_alone = [&](const LeftAlone& left) {
    if (logger.should_log(spdlog::level::err))
      QZ_LOG(logger, spdlog::level::err, "{}",
             left_alone_message(left.entry == rotated_entry ? rotated : archive, left.info));
  };
  if (const auto refused = refused_pair(directory, rotated_entry, archive_entry)) {
    leave_alone(*refused);
    return;
  }
  // The rotation only renamed the full file; its data reaches the device here, off the logging
  // path and before anything is packed, so that the archive starts from what a crash would keep.
  {
    FileHandle full;
    LeftAlone left{rotated_entry, {}};
    if (auto ec = directory.open_own(rotated_entry, full, left.info)) {
      if (is_left_alone(ec)) leave_alone(left);
      return;
    }
    if (::fsync(full.get()) != 0) return;
  }
  if (logger.should_log(spdlog::level::info))
    QZ_LOG(logger, spdlog::level::info, "start compressing log file {} -> {}", rotated, archive);
  const auto start = std::chrono::steady_clock::now();
  LeftAlone left;
  if (auto ec = compress_log_file(directory, rotated_entry, archive_entry, 9, &left)) {
    if (is_left_alone(ec)) leave_alone(left);
    return;
  }
  if (logger.should_log(spdlog::level::info))
    QZ_LOG(logger, spdlog::level::info, "compress log file {} -> {} -- time: {}", rotated, archive,
           format_duration(std::chrono::steady_clock::now() - start));
  (void)directory.remove(rotated_entry);
}
}  // namespace

std::error_code start_archiving(const LogDirectory& directory, const LogNames& names, std::uint64_t index) {
  try {
    // Nobody joins the thread, and it may still run while the process exits and static objects are
    // destroyed. It therefore owns copies of its names, its own share of the directory handle
    // (which stays open until the thread is done, whatever else is torn down) and a reference to
    // its logger, which keeps the installed outputs (and with them the file writer and its mutex)
    // alive.
    std::thread([directory, names, index, logger = target_logger("qzlib::logger")] {
      archive_rotated(*logger, directory, names, index);
    }).detach();
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return {ENOMEM, std::system_category()};
  }
  return {};
}

}  // namespace qzlib::logger
