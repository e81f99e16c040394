// The command line through the real binary: what reaches standard output and standard error, the
// exit statuses, and the log set-up that comes before parsing.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_line/command_line.hpp"
#include "support/output.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::read_file;
using test::write_file;

// What the parser makes of `args` for a process whose argv[0] is `program`: the text, the stream
// and the status that the binary must show.
CommandLineExit parsed(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  return std::get<CommandLineExit>(parse_command_line(argv));
}

// Runs the program with `args` on a new pseudo-terminal that is its standard input, output and
// error, with exactly `environment`, in `directory`; gives what it wrote to the terminal.
std::string run_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                            const fs::path& directory) {
  const std::string program = test::client_binary().string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return "<forkpty failed>";
  if (pid == 0) {
    if (::chdir(directory.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The terminal's side reads EIO once the program has ended and closed its side.
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{terminal, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      out += "<timed out>";
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

class Cli : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, const fs::path& program = test::client_binary()) {
    return test::run_process({program, std::move(args), dir_.path(), {}});
  }

  fs::path log_file() const { return dir_.path() / "log" / "qz_tls_client.log"; }

  test::TempDir dir_;
};

// The texts themselves are the parser's, tested in-process; here the binary must write them as
// they are, to their stream, with their status, and name the program by the file it was started as.
TEST_F(Cli, WritesTheParsersTextToItsStreamWithItsStatusAfterTheLogIsSetUp) {
  const fs::path copy = dir_.path() / "tunnel-client";
  fs::copy_file(test::client_binary(), copy);
  struct Case {
    fs::path program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {test::client_binary(), {"--help", "--bogus"}},
      {test::client_binary(), {"-h"}},
      {test::client_binary(), {"-V"}},
      {test::client_binary(), {"-f", "AB:CD"}},
      {test::client_binary(), {"--listen-port", "127.0.0.1:7001", "-t", "127.0.0.1:7002"}},
      {copy, {"--help"}},
      {copy, {"extra"}},
      // Bytes that are no UTF-8 reach the parser as the kernel passed them.
      {test::client_binary(), {"-l", "127.0.0.1:7001", "-t", "127.0.0.1:7002", "\xff"}},
      {copy, {"--version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.filename().string() + " " + c.args[0]);
    const CommandLineExit expected = parsed(c.program, c.args);
    fs::remove_all(dir_.path() / "log");
    auto r = run(c.args, c.program);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, expected.status);
    EXPECT_EQ(expected.to_stderr ? r.err : r.out, expected.text);
    EXPECT_EQ(expected.to_stderr ? r.out : r.err, "");
    EXPECT_TRUE(fs::is_regular_file(log_file()));
  }
}

TEST_F(Cli, UnusableLogDirectoryStopsEvenTheHelpScreen) {
  write_file(dir_.path() / "log", "not a directory");
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, std::vector<std::string>{}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("faild to initialize log handler."), std::string::npos) << r.err;
  }
}

// A log directory that another user could tamper with stops every start; a directory that everyone
// may write to is accepted when it has the sticky bit. The tests run as root, so "another user" is
// a directory handed to uid 65534.
TEST_F(Cli, LogDirectoryThatOthersCouldTamperWithStopsTheStart) {
  test::TempDir outside;
  const fs::path log = dir_.path() / "log";
  const struct {
    const char* what;
    std::function<void()> setup;
    const char* reason;  // empty: the start goes on
  } cases[] = {
      {"sticky directory that everyone may write to",
       [&] {
         fs::create_directory(log);
         fs::permissions(log, fs::perms::all | fs::perms::sticky_bit);
       },
       ""},
      {"link to a directory", [&] { fs::create_symlink(outside.path(), log); },
       "Too many levels of symbolic links (os error 40)"},
      {"directory that everyone may write to",
       [&] {
         fs::create_directory(log);
         fs::permissions(log, fs::perms::all);
       },
       "others may write to the log directory, which has no sticky bit"},
      {"another user's directory",
       [&] {
         fs::create_directory(log);
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       "the log directory belongs to another user"},
  };
  write_file(outside.path() / "file", "outside\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(log);
    c.setup();
    auto r = run({"-V"});
    ASSERT_FALSE(r.timed_out);
    if (*c.reason == '\0') {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.out, "qz_tls_client 1.4.0\n");
      EXPECT_TRUE(fs::is_regular_file(log_file()));
    } else {
      EXPECT_EQ(r.exit_status, 101);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("faild to initialize log handler.: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(outside.path() / "file"), "outside\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
}

// Entries that another user put into a log directory that everyone may write to (mode 1777), or
// links to the program's own files elsewhere: the program starts, reads, writes, packs or removes
// none of them, and names each once. A run that logs a line ("connecting", before the connection
// to the unused port 2 is refused) shows where its lines go. The tests run as root, so "another
// user" is uid 65534.
TEST_F(Cli, EntriesOfOthersInTheLogDirectoryNeitherStopNorFeedTheProgram) {
  if (!qz::test::may_plant_as_other_user()) GTEST_SKIP() << qz::test::planting_needs_root;
  test::TempDir outside;
  const fs::path log = dir_.path() / "log", other = outside.path() / "other";
  const auto give_away = [](const fs::path& at) { ASSERT_TRUE(qz::test::give_away(at)); };
  const std::string base = "log file log/qz_tls_client.log", rotated = "log file log/qz_tls_client_1.log";
  const std::string stdout_only = "; left alone; logging to standard output only";
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string named;  // the line that names the planted entry; empty when nothing is named
    bool file_logging = true;
  } cases[] = {
      {"another user's rotated file, mode 600",
       [&] {
         write_file(log / "qz_tls_client_1.log", "theirs\n");
         fs::permissions(log / "qz_tls_client_1.log", fs::perms::owner_read | fs::perms::owner_write);
         give_away(log / "qz_tls_client_1.log");
       },
       rotated + " belongs to another user (uid 65534); left alone\n"},
      {"another user's readable rotated file with a forged line",
       [&] {
         write_file(log / "qz_tls_client_1.log", "--2024-03-05--09:07:02.041--ERROR forged\n");
         give_away(log / "qz_tls_client_1.log");
       },
       rotated + " belongs to another user (uid 65534); left alone\n"},
      {"rotated file hard-linked to another file",
       [&] { fs::create_hard_link(other, log / "qz_tls_client_1.log"); },
       rotated + " has 2 links; left alone\n"},
      {"rotated file a link", [&] { fs::create_symlink(other, log / "qz_tls_client_1.log"); },
       rotated + " is a symbolic link, not a regular file; left alone\n"},
      {"another user's directory under the old temporary name of an archive",
       [&] {
         fs::create_directory(log / "qz_tls_client_1.log.tar.gz.tmp");
         give_away(log / "qz_tls_client_1.log.tar.gz.tmp");
       },
       ""},
      {"another user's archive", [&] {
         write_file(log / "qz_tls_client_1.log.tar.gz", "theirs");
         give_away(log / "qz_tls_client_1.log.tar.gz");
       },
       ""},
      {"current log file hard-linked to another file", [&] { fs::create_hard_link(other, log / "qz_tls_client.log"); },
       "ERROR " + base + " has 2 links" + stdout_only + "\n", false},
      {"current log file another user's",
       [&] {
         write_file(log / "qz_tls_client.log", "theirs\n");
         give_away(log / "qz_tls_client.log");
       },
       "ERROR " + base + " belongs to another user (uid 65534)" + stdout_only + "\n", false},
      {"current log file a link", [&] { fs::create_symlink(other, log / "qz_tls_client.log"); },
       "ERROR " + base + " is a symbolic link, not a regular file" + stdout_only + "\n", false},
      {"current log file a FIFO", [&] { ASSERT_EQ(::mkfifo((log / "qz_tls_client.log").c_str(), 0666), 0); },
       "ERROR " + base + " is a FIFO, not a regular file" + stdout_only + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(log);
    fs::create_directory(log);
    fs::permissions(log, fs::perms::all | fs::perms::sticky_bit);
    write_file(other, "the service user's other file\n");
    c.plant();
    const auto planted = qz::test::snapshot(log);

    auto r = run({"-l", "127.0.0.1:1", "-t", "127.0.0.1:2", "-f", "00"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err.find("faild to initialize log handler."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("--INFO connecting 127.0.0.1:2\n"), std::string::npos) << r.out;
    if (!c.named.empty()) {
      EXPECT_EQ(test::occurrences(r.out, c.named), 1) << r.out;
      // Named once, and no other log name with it.
      EXPECT_EQ(test::occurrences(r.out, "log file "), 1) << r.out;
    } else {
      EXPECT_EQ(test::occurrences(r.out, "log file "), 0) << r.out;
    }

    // Every planted entry is as it was; the program's own log file is the only addition.
    auto now = qz::test::snapshot(log);
    if (c.file_logging) {
      EXPECT_EQ(planted.count("qz_tls_client.log"), 0u);
      EXPECT_NE(read_file(log_file()).find("--INFO connecting 127.0.0.1:2\n"), std::string::npos);
      now.erase("qz_tls_client.log");
    }
    EXPECT_EQ(now, planted);
    EXPECT_EQ(read_file(other), "the service user's other file\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(Cli, StylesOnlyTerminalsThatCanShowIt) {
  // On a pipe nothing is ever styled: the tests above compare the plain text.
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool styled;
  };
  const Case cases[] = {
      {"xterm", {"TERM=xterm-256color"}, true},
      {"TERM unset", {}, false},
      {"TERM empty", {"TERM="}, false},
      {"dumb terminal", {"TERM=dumb"}, false},
      {"NO_COLOR", {"TERM=xterm-256color", "NO_COLOR=1"}, false},
      {"NO_COLOR empty", {"TERM=xterm-256color", "NO_COLOR="}, true},
  };
  for (const auto& c : cases) {
    // The help screen goes to standard output, the usage error to standard error.
    for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"--bogus"}}) {
      const auto out = run_on_terminal(args, c.environment, dir_.path());
      EXPECT_NE(out.find("--listen_port"), std::string::npos) << c.name << " " << args[0] << ": " << out;
      EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.styled) << c.name << " " << args[0] << ": " << out;
    }
  }
}

TEST_F(Cli, ValidArgumentsAreNoUsageError) {
  // Nothing listens on port 1 of the loopback address, so whatever follows parsing ends quickly.
  auto r = run({"-l", "127.0.0.1:0", "-t", "127.0.0.1:1"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_status, 2);
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qz
