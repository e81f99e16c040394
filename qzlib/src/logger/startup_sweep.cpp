/*
 * Counts up from index 1 to find rotated log files and packs each regular one into its archive
 * before deleting it. The directory handle reaches files by entry name, while the full path forms
 * appear only in messages. Nothing is remembered between runs: the names that exist decide what is
 * left to do.
 */
#include "logger/startup_sweep.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "logger/archive.hpp"
#include "logger/duration.hpp"
#include "logger/log_directory.hpp"
#include "logger/log_names.hpp"

namespace qzlib::logger {

namespace {
// No logger exists yet, so the messages go straight to the stream as bare lines, each flushed so
// that they come before whatever the program prints next.
void say(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
}  // namespace

std::error_code sweep_leftovers(const LogDirectory& directory, const std::filesystem::path& base, std::FILE* out) {
  const LogNames names(base);
  for (std::uint64_t index = 1;; ++index) {
    const std::string rotated = names.rotated(index), archive = names.archive(index);
    const std::string rotated_entry = names.rotated_entry(index);
    struct stat info;
    if (!directory.status(rotated_entry, info)) {
      if (!S_ISREG(info.st_mode)) {
        say(out, left_alone_message(rotated, info.st_mode) + "\n");
        continue;
      }
      say(out, fmt::format("start compressing log file {} -> {}\n", rotated, archive));
      const auto start = std::chrono::steady_clock::now();
      if (auto ec = compress_log_file(directory, rotated_entry, names.archive_entry(index), 9)) return ec;
      say(out, fmt::format("compress log file {} -> {} -- time: {}\n", rotated, archive,
                           format_duration(std::chrono::steady_clock::now() - start)));
      // Deleted only once packing has succeeded; a run stopped between the two steps leaves both
      // names, and the next sweep packs the file again.
      if (auto ec = directory.remove(rotated_entry)) return ec;
    } else if (!directory.exists(names.archive_entry(index))) {
      // With 1 and 3 archived and 2 absent, the sweep stops at 2 and does not reach 3.
      return {};
    }
  }
}

}  // namespace qzlib::logger
