// Small helpers shared by the logger tests: archives, log lines, child processes.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace qz::test {

// The uncompressed content of a gzip file.
std::string gunzip(const std::filesystem::path& path);

// The data of the first regular-file entry of an uncompressed tar archive.
std::string tar_entry_data(const std::string& tar);

// Polls `done` every few milliseconds until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `body` in a forked child process whose working directory is `workdir` and whose standard
// output and error are captured. The logger installs process-wide state once, so every test that
// calls init_logger runs it in a child. `status` is the child's exit status (body's result), or
// 128 + the signal that ended it.
struct ChildResult {
  int status = -1;
  std::string out, err;
};
ChildResult run_child(const std::filesystem::path& workdir, const std::function<int()>& body);

// True when `text` is exactly one timestamped line per entry of `rests`, each "\n"-terminated, each
// timestamp followed by its entry.
bool stamped_lines(const std::string& text, const std::vector<std::string>& rests);

// True when `text` reads like "2.5s", "1.2034ms", "17µs" or "950ns".
bool is_duration(std::string_view text);

// True when `text` is "compress log file {rotated} -> {archive} -- time: {duration}".
bool is_compressed_message(std::string_view text, const std::string& rotated, const std::string& archive);

// Runs a shell command and returns its exit status.
int run_command(const std::string& command);

}  // namespace qz::test

// A failed check inside a child process: reported on its standard error, which the parent shows.
#define CHILD_CHECK(condition)                                                           \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      return 1;                                                                          \
    }                                                                                    \
  } while (0)
