/*
 * Runs code in a forked child and checks what logging leaves behind: output, log lines and
 * archives. run_child sends the child's output to temporary files and reads them back once it has
 * ended; stamped_lines can then check such text line by line. The string that gunzip returns can
 * go straight to tar_entry_data.
 */
#include "support/logger_tests.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <qzlib/logger.hpp>
#include <thread>

namespace qz::test {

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
    // The size is octal text at offset 124: "00000001274" means 700 bytes.
    const std::size_t size = std::strtoull(std::string(header + 124, 11).c_str(), nullptr, 8);
    const std::size_t data = at + 512;
    if (header[156] == '0') return tar.substr(data, size);
    // A header that starts with a zero byte marks the end of the archive.
    if (header[0] == '\0') break;
    // Data is padded to whole 512-byte blocks: for 700 bytes, (700 + 511) / 512 is 2, so 1024 are
    // skipped.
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
  // Output still buffered here would be copied by fork and could be written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // 97 remains when redirecting the output or changing directory fails; 98 below means that body
    // threw.
    int code = 97;
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0 && err >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(err, STDERR_FILENO) >= 0 &&
        ::chdir(workdir.c_str()) == 0) {
      try {
        code = body();
        // _exit below runs no exit handlers, so the console's queue is flushed here.
        qzlib::logger::flush_console();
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
  // A child ended by signal 6, for example, gives 134.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

bool stamped_lines(const std::string& text, const std::vector<std::string>& rests) {
  // lines_of returns the same lines with or without a final newline, so its presence is checked
  // here.
  if (!text.empty() && text.back() != '\n') return false;
  const auto lines = lines_of(text);
  if (lines.size() != rests.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (after_stamp(lines[i]) != std::optional<std::string_view>(rests[i])) return false;
  return true;
}

bool is_duration(std::string_view text) {
  std::string_view number;
  // "s" comes last: tried first, it would cut "2.5ms" to "2.5m", which is not a number.
  for (std::string_view unit : {"ms", "µs", "ns", "s"})
    if (text.ends_with(unit)) {
      number = text.substr(0, text.size() - unit.size());
      break;
    }
  // `number` is also empty when no unit matched.
  if (number.empty() || number.front() == '.' || number.back() == '.') return false;
  int stops = 0;
  for (char c : number) {
    if (c == '.') ++stops;
    else if (c < '0' || c > '9') return false;
  }
  return stops <= 1;
}

bool is_compressed_message(std::string_view text, const std::string& rotated, const std::string& archive) {
  const std::string head = "compress log file " + rotated + " -> " + archive + " -- time: ";
  return text.starts_with(head) && is_duration(text.substr(head.size()));
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  // -1 means that the shell did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qz::test
