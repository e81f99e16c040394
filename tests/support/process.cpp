/*
 * Starts child programs with posix_spawn, captures their standard output and error through pipes
 * and learns of their end through a pidfd. spawn prepares the child for both ways of use:
 * run_process polls in the calling thread, while BackgroundProcess leaves the polling to a reader
 * thread. That thread appends output under mutex_ and signals changed_, on which wait_for_line,
 * wait and stop sleep.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace qz::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at the moment of the call, so cleanup done after the failed call has to preserve it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other children that tests start at the same time; the
  // child gets its ends through dup2, which clears the flag on the copies.
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  return {fds[0], fds[1]};
}

// Leaves -1 behind, so that a second call does nothing instead of closing a number reused
// meanwhile.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> environment_for(const ProcessLaunch& launch) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited variable gives way to one of the same name in the launch: with A=1 inherited
    // and A=2 requested, the child gets only A=2.
    for (const auto& [key, value] : launch.environment) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : launch.environment) env.push_back(key + "=" + value);
  return env;
}

// Plain numbers without a destructor: whoever receives them from spawn closes the three
// descriptors and reaps the pid.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;
  int err = -1;
};

Child spawn(const ProcessLaunch& launch) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // The smallest pipe the kernel makes (one page), so that a held standard output fills at once.
  if (launch.hold_stdout && fcntl(out.read, F_SETPIPE_SZ, 4096) < 0) fail("F_SETPIPE_SZ");
  if (launch.hold_stdout && launch.stdout_full) {
    // 4095 letters and a newline fill the 4096 bytes, so the child's first blocking write to
    // standard output stalls until the pipe is read. The filler also comes back as the first line
    // of the captured output.
    const std::string page = std::string(4095, 'f') + "\n";
    if (::write(out.write, page.data(), page.size()) != static_cast<ssize_t>(page.size())) fail("filling a pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  const std::string directory = launch.working_directory.string();
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  const std::string program = launch.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp and argv only point into these strings and the launch's arguments, which therefore have
  // to outlive the posix_spawn call.
  auto env_strings = environment_for(launch);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends; while it held them, the read ends would not reach end
  // of file after the child had gone.
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) {
    close_fd(out.read);
    close_fd(err.read);
    // posix_spawn returns its error code, whereas fail reads errno. It is set after the closes,
    // which could overwrite it.
    errno = rc;
    fail(("posix_spawn " + program).c_str());
  }
  // A pidfd becomes readable when the child ends, so one poll waits for output and for the end.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int saved = errno;
    kill(pid, SIGKILL);  // not yet reaped, so the pid is still this child's
    waitpid(pid, nullptr, 0);
    close_fd(out.read);
    close_fd(err.read);
    errno = saved;
    fail("pidfd_open");
  }
  return {pid, pidfd, out.read, err.read};
}

// Reads what is there; false at end of file.
bool drain(int fd, std::string& into) {
  // One successful read per call, since another on the blocking descriptor could hang; poll
  // reports again whatever is left. An error other than EINTR counts as end of file.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return false;
  }
}

// Only one branch applies to a reaped child: exit(3) sets exit_status to 3, death by SIGKILL sets
// signal to 9, and the other field keeps its default.
void fill_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Signals through the pidfd reach this child only, even after it has been reaped and its pid
// reused by another process.
void signal_child(int pidfd, int signal) { syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

// Blocks without a deadline, so callers first see the child end or kill it.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::filesystem::path client_binary() { return QZ_TLS_CLIENT_BINARY; }

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

ProcessLaunch tunnel_launch(const std::string& listen, const std::string& target,
                            const std::optional<std::string>& fingerprint, const std::filesystem::path& directory) {
  ProcessLaunch launch{client_binary(), {"-l", listen, "-t", target}, directory, {}};
  if (fingerprint) launch.args.insert(launch.args.end(), {"-f", *fingerprint});
  return launch;
}

ProcessResult run_process(const ProcessLaunch& launch, std::chrono::milliseconds deadline) {
  Child child = spawn(launch);
  ProcessResult result;
  const auto end = Clock::now() + deadline;
  bool out_open = true, err_open = true, running = true;
  // All three conditions count: output may remain in the pipes after the child ends, and a child
  // may close its output and run on. A descendant that inherited a pipe keeps the loop going up to
  // the deadline.
  while (out_open || err_open || running) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    // poll ignores a negative descriptor and clears its revents, so a finished source drops out
    // while the others keep their index.
    pollfd fds[3] = {{out_open ? child.out : -1, POLLIN, 0},
                     {err_open ? child.err : -1, POLLIN, 0},
                     {running ? child.pidfd : -1, POLLIN, 0}};
    const int n = poll(fds, 3, static_cast<int>(left));
    if (n < 0 && errno != EINTR) fail("poll");
    if (n <= 0) continue;
    // Tests for any event, because a pipe whose writers are gone may report POLLHUP without
    // POLLIN.
    if (fds[0].revents) out_open = drain(child.out, result.out);
    if (fds[1].revents) err_open = drain(child.err, result.err);
    if (fds[2].revents) running = false;
  }
  if (result.timed_out) signal_child(child.pidfd, SIGKILL);
  fill_status(result, reap(child.pid));
  close_fd(child.out);
  close_fd(child.err);
  close_fd(child.pidfd);
  return result;
}

BackgroundProcess::BackgroundProcess(const ProcessLaunch& launch) : hold_stdout_(launch.hold_stdout) {
  Child child = spawn(launch);
  pid_ = child.pid;
  pidfd_ = child.pidfd;
  out_fd_ = child.out;
  err_fd_ = child.err;
  Pipe wake = make_pipe();
  wake_read_ = wake.read;
  wake_write_ = wake.write;
  // Started last, since the thread uses the descriptors set above.
  reader_ = std::thread([this] { read_all(); });
}

BackgroundProcess::~BackgroundProcess() {
  signal_child(pidfd_, SIGKILL);
  // Any byte but 'r' makes the reader return. The join must come before the closes below, as the
  // thread still polls these descriptors.
  if (wake_write_ >= 0) (void)::write(wake_write_, "x", 1);
  if (reader_.joinable()) reader_.join();
  bool ended;
  {
    std::lock_guard lock(mutex_);
    ended = exited_;
  }
  // The reader thread reaps the child when it sees it end; if it was woken first, reap here.
  if (!ended) reap(pid_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

void BackgroundProcess::read_stdout() { (void)::write(wake_write_, "r", 1); }

void BackgroundProcess::read_all() {
  // A held standard output is not polled, so its pipe stays full. It also still counts as open, so
  // exited_ is not set, even after the child's end, until read_stdout releases it; wait and stop
  // rely on that having happened.
  bool out_open = true, err_open = true, running = true, out_held = hold_stdout_;
  while (out_open || err_open || running) {
    pollfd fds[4] = {{out_open && !out_held ? out_fd_ : -1, POLLIN, 0},
                     {err_open ? err_fd_ : -1, POLLIN, 0},
                     {running ? pidfd_ : -1, POLLIN, 0},
                     {wake_read_, POLLIN, 0}};
    const int n = poll(fds, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[3].revents) {
      char wake = 0;
      if (::read(wake_read_, &wake, 1) == 1 && wake == 'r') {
        out_held = false;
        // Polls afresh with standard output included; events pending on the other descriptors are
        // reported again.
        continue;
      }
      // Leaves exited_ false, which tells the destructor that the child is still to be reaped.
      return;
    }
    // Reading into local strings keeps the lock short: it covers the append alone.
    std::string out_chunk, err_chunk;
    if (fds[0].revents) out_open = drain(out_fd_, out_chunk);
    if (fds[1].revents) err_open = drain(err_fd_, err_chunk);
    if (fds[2].revents) running = false;
    std::lock_guard lock(mutex_);
    out_ += out_chunk;
    err_ += err_chunk;
    changed_.notify_all();
  }
  const int status = reap(pid_);
  std::lock_guard lock(mutex_);
  wait_status_ = status;
  // Set together with the status and after the output was appended, so a waiter that sees it finds
  // both in place.
  exited_ = true;
  changed_.notify_all();
}

std::optional<std::string> BackgroundProcess::wait_for_line(std::string_view text, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Consumes whole lines from searched_ on, matching or not, so a later call sees only what
  // follows. With "a\nb\nc" and the text "b", it passes "a", returns "b" and leaves searched_ at
  // 4; "c" waits for its newline.
  const auto search = [&] {
    for (;;) {
      const std::size_t newline = out_.find('\n', searched_);
      if (newline == std::string::npos) return false;
      std::string line = out_.substr(searched_, newline - searched_);
      searched_ = newline + 1;
      if (line.find(text) != std::string::npos) {
        found = std::move(line);
        return true;
      }
    }
  };
  // The child's end also stops the wait, as no further line can come then.
  changed_.wait_for(lock, deadline, [&] { return search() || exited_; });
  if (!found) search();
  return found;
}

std::string BackgroundProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string BackgroundProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

ProcessResult BackgroundProcess::finish(bool timed_out) {
  // The join waits for the final status and output. The caller must not hold mutex_ here, because
  // the reader needs it to finish.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  ProcessResult result;
  result.timed_out = timed_out;
  result.out = out_;
  result.err = err_;
  fill_status(result, wait_status_);
  return result;
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds deadline) {
  bool ended;
  {
    std::unique_lock lock(mutex_);
    ended = changed_.wait_for(lock, deadline, [&] { return exited_; });
  }
  // The kill lets the reader see the end, without which the join in finish would not return. The
  // result then has timed_out set.
  if (!ended) signal_child(pidfd_, SIGKILL);
  return finish(!ended);
}

ProcessResult BackgroundProcess::stop(std::chrono::milliseconds grace) {
  signal_child(pidfd_, SIGTERM);
  bool ended;
  {
    std::unique_lock lock(mutex_);
    ended = changed_.wait_for(lock, grace, [&] { return exited_; });
  }
  if (!ended) signal_child(pidfd_, SIGKILL);
  // Not marked as timed out even if the grace period ran out; a child that ignored SIGTERM shows
  // signal 9 instead.
  return finish(false);
}

}  // namespace qz::test
