// The process runner that the end-to-end tests rely on: separate capture of both streams, the
// deadline, the working directory and environment, and waiting for a line of a background child.
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace qz::test {
namespace {

using namespace std::chrono_literals;

ProcessLaunch shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  auto r = run_process(shell("printf 'to out'; printf 'to err' >&2; exit 7"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "to out");
  EXPECT_EQ(r.err, "to err");
}

TEST(Process, ReadsBothPipesAtOnce) {
  // Far more than a pipe holds, first on standard error: a runner that read standard output to its
  // end first would wait forever.
  auto r = run_process(shell("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(Process, KillsAChildThatOutlivesTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process(shell("echo begun; exec sleep 60"), 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_EQ(r.out, "begun\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Process, RunsInTheGivenDirectoryWithAddedEnvironment) {
  TempDir dir;
  ProcessLaunch launch = shell("pwd; echo \"$QZ_PROCESS_TEST\"; echo \"$HOME\"");
  launch.working_directory = dir.path();
  launch.environment = {{"QZ_PROCESS_TEST", "added"}, {"HOME", "/nowhere"}};
  auto r = run_process(launch);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, dir.path().string() + "\nadded\n/nowhere\n");
}

TEST(Process, WaitsForALineOfABackgroundChild) {
  BackgroundProcess child(shell("echo starting; echo 'verify certificate ok'; printf partial; exec sleep 60"));
  EXPECT_EQ(child.wait_for_line("verify certificate", 10s), "verify certificate ok");
  // A line without its line break is not complete yet, and lines already matched are not seen again.
  EXPECT_EQ(child.wait_for_line("partial", 200ms), std::nullopt);
  EXPECT_EQ(child.wait_for_line("verify certificate", 200ms), std::nullopt);
  auto r = child.stop();
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "starting\nverify certificate ok\npartial");
}

TEST(Process, GivesUpOnALineOnceTheChildHasEnded) {
  BackgroundProcess child(shell("echo only; echo oops >&2; exit 3"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.wait_for_line("never", 60s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  auto r = child.wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "only\n");
  EXPECT_EQ(r.err, "oops\n");
}

}  // namespace
}  // namespace qz::test
