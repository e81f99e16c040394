// Small helpers shared by the logger tests: temporary directories, files, archives, child processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qzlib::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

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

// Runs a shell command and returns its exit status.
int run_command(const std::string& command);

}  // namespace qzlib::testing

// A failed check inside a child process: reported on its standard error, which the parent shows.
#define CHILD_CHECK(condition)                                                           \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      return 1;                                                                          \
    }                                                                                    \
  } while (0)
