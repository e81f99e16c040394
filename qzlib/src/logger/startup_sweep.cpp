#include "logger/startup_sweep.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "logger/archive.hpp"
#include "logger/duration.hpp"
#include "logger/file_handle.hpp"
#include "logger/log_names.hpp"

namespace qzlib::logger {

namespace {
// No logger exists yet, so the messages go straight to the stream, each flushed so that they
// come before whatever the program prints next.
void say(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
}  // namespace

std::error_code sweep_leftovers(const std::filesystem::path& base, std::FILE* out) {
  const LogNames names(base);
  for (std::uint64_t index = 1;; ++index) {
    const std::string rotated = names.rotated(index), archive = names.archive(index);
    if (exists(rotated)) {
      say(out, fmt::format("start compressing log file {} -> {}\n", rotated, archive));
      const auto start = std::chrono::steady_clock::now();
      if (auto ec = compress_log_file(rotated, archive, 9)) return ec;
      say(out, fmt::format("compress log file {} -> {} -- time: {}\n", rotated, archive,
                           format_duration(std::chrono::steady_clock::now() - start)));
      if (::unlink(rotated.c_str()) != 0) return last_error();
    } else if (!exists(archive)) {
      return {};
    }
  }
}

}  // namespace qzlib::logger
