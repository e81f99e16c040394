/*
 * Gives tests temporary directories, whole-file and archive reading, polling and child processes.
 * run_child ties several of these together: the child's output goes to files inside a TempDir, and
 * the parent reads them back with read_file after reaping the child. Both read_file and gunzip
 * return an empty string when the file cannot be opened, so callers cannot tell that from an empty
 * file.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qzlib::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qzlib-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the real
  // name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string gunzip(const std::filesystem::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) return {};
  std::string content;
  char buffer[65536];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return content;
}

std::string tar_entry_data(const std::string& tar) {
  std::size_t at = 0;
  while (at + 512 <= tar.size()) {
    const char* header = tar.data() + at;
    const std::size_t size = std::strtoull(std::string(header + 124, 11).c_str(), nullptr, 8);
    const std::size_t data = at + 512;
    if (header[156] == '0') return tar.substr(data, size);
    if (header[0] == '\0') break;
    // Data is padded to whole 512-byte blocks: a size of 700 advances by 1024.
    at = data + (size + 511) / 512 * 512;
  }
  return {};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ChildResult run_child(const std::filesystem::path& workdir, const std::function<int()>& body) {
  TempDir captured;
  const auto out_path = captured / "out", err_path = captured / "err";
  // Output still buffered here would be copied by fork and flushed a second time into the child's
  // captured file.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // 97 stays the status when redirection or chdir fails and body never runs; 98 marks a
    // std::exception.
    int code = 97;
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0 && err >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(err, STDERR_FILENO) >= 0 &&
        ::chdir(workdir.c_str()) == 0) {
      try {
        code = body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        code = 98;
      }
    }
    std::fflush(nullptr);
    // No exit handlers: the child must not run the parent's test-framework teardown.
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildResult result;
  // A child ended by signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qzlib::testing
