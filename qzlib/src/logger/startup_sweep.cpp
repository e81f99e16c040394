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
    const std::string rotated_entry = names.rotated_entry(index), archive_entry = names.archive_entry(index);
    // An index whose names hold anything at all is taken, whoever put it there: the sweep goes on
    // past what it leaves alone, as the rotation's search for a free index does.
    if (!directory.exists(rotated_entry)) {
      if (!directory.exists(archive_entry)) return {};
      continue;
    }
    const auto leave_alone = [&](const LeftAlone& left) {
      say(out, left_alone_message(left.entry == rotated_entry ? rotated : archive, left.info) + "\n");
    };
    if (const auto refused = refused_pair(directory, rotated_entry, archive_entry)) {
      leave_alone(*refused);
      continue;
    }
    say(out, fmt::format("start compressing log file {} -> {}\n", rotated, archive));
    const auto start = std::chrono::steady_clock::now();
    LeftAlone left;
    if (auto ec = compress_log_file(directory, rotated_entry, archive_entry, 9, &left)) {
      if (!is_left_alone(ec)) return ec;
      // Put in place after the check above.
      leave_alone(left);
      continue;
    }
    say(out, fmt::format("compress log file {} -> {} -- time: {}\n", rotated, archive,
                         format_duration(std::chrono::steady_clock::now() - start)));
    if (auto ec = directory.remove(rotated_entry)) return ec;
  }
}

}  // namespace qzlib::logger
