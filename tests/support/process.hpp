// Runs a program as a child process for end-to-end tests: with its own argument list, working
// directory and environment additions, standard input from /dev/null, and standard output and
// standard error captured separately through pipes that are read concurrently, so a child that
// fills one pipe never stalls on it. Every wait has a deadline; a child still running at the
// deadline is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qz::test {

// What to start: the program, its arguments, where and with which environment.
struct ProcessLaunch {
  std::filesystem::path program;  // also the child's argv[0]
  std::vector<std::string> args;  // the arguments after argv[0]
  std::filesystem::path working_directory;  // empty: the test's own
  // Added to the test's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // For a BackgroundProcess: standard output is a pipe of one page that nobody reads until
  // read_stdout() is called, like a paused terminal or a stalled reader.
  bool hold_stdout = false;
  // With hold_stdout: the pipe is full (a page of 'f's and a line break) before the program starts,
  // so that its first write to standard output waits.
  bool stdout_full = false;
};

struct ProcessResult {
  int exit_status = -1;    // the status the child exited with; -1 when a signal ended it
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // the deadline passed and the child was killed
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
};

// The path of the program under test (the build's qz_tls_client).
std::filesystem::path client_binary();

// "127.0.0.1:`port`": a loopback address as the program reads it.
std::string loopback(std::uint16_t port);

// The program listening on `listen` and relaying to `target` (addresses as the program reads them,
// such as "127.0.0.1:7001"), pinning the server's certificate by `fingerprint` when one is given,
// run in `directory`.
ProcessLaunch tunnel_launch(const std::string& listen, const std::string& target,
                            const std::optional<std::string>& fingerprint, const std::filesystem::path& directory);

// Runs the program to its end.
ProcessResult run_process(const ProcessLaunch& launch, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A program running in the background while the test talks to it. Its output is collected by a
// reader thread as it comes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const ProcessLaunch& launch);
  // Kills the child if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Starts reading a standard output held by ProcessLaunch::hold_stdout.
  void read_stdout();

  // Waits for a complete line of standard output that contains `text` and returns it (without
  // its line break). Lines seen by earlier calls are not searched again. Gives nullopt at the
  // deadline, or when the child has ended without writing such a line.
  std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds deadline);

  // What has arrived so far.
  std::string out() const;
  std::string err() const;

  // Waits for the child to end by itself; kills it at the deadline (timed_out is then set).
  ProcessResult wait(std::chrono::milliseconds deadline);

  // Ends the child with SIGTERM, then SIGKILL if it is still there after `grace`.
  ProcessResult stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void read_all();
  ProcessResult finish(bool timed_out);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_read_ = -1;   // the destructor's way to end the reader thread, and read_stdout's to
  int wake_write_ = -1;  // start reading standard output
  bool hold_stdout_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::size_t searched_ = 0;  // the start of the first line not yet matched by wait_for_line
  bool exited_ = false;       // the child has ended and both pipes are drained
  int wait_status_ = 0;
  std::thread reader_;
};

}  // namespace qz::test
