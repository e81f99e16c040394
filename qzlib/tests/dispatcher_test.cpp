/*
 * Drives a private Dispatcher through a spdlog logger and compares what arrives in the file, on
 * the console and in the failure stream. The fixture's `outputs_on` builds the outputs, and a test
 * installs them before the lines it expects to see. Console lines are written by a separate
 * thread, so they are read only after a flush. Failures are provoked with descriptors that open
 * normally but cannot be written.
 */
#include "logger/dispatcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <tuple>

#include <qzlib/logger.hpp>

#include "support/logger_tests.hpp"

namespace qzlib::logger {
namespace {

using namespace qz::test;

// Flushing and rewinding first makes each call return the whole stream from its start, whatever
// the position was before.
std::string contents(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
  return text;
}

// A dispatcher of its own (not the process-wide one) with a logger that lets every level through,
// so the dispatcher's own Info filter is what is tested.
class DispatcherTest : public ::testing::Test {
 protected:
  // The outputs never rotate here, so the file may be any writable one, /dev/full included.
  std::unique_ptr<Outputs> outputs_on(const std::filesystem::path& path, int console_fd) {
    LogDirectory directory;
    EXPECT_FALSE(LogDirectory::open(dir.path(), directory));
    // O_CREAT makes the file as soon as the outputs are built, before any installation.
    FileHandle file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(file);
    // A limit of 1 MiB and a starting size of 0 keep these few lines from rotating; the archiving
    // callback just reports success.
    return std::make_unique<Outputs>(RotatingFileWriter(directory, path, 1 << 20, std::move(file), 0,
                                                        [](auto&, auto&, auto) { return std::error_code{}; }),
                                     console_fd, failures, console_queue_bytes);
  }
  // What the console took, once it has taken everything queued.
  std::string shown() {
    // Without the flush the file might be read before the console thread has written the last
    // lines.
    EXPECT_TRUE(dispatcher->flush_console(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    return read_file(dir / "console");
  }

  TempDir dir;
  // Like the failure stream, declared before the dispatcher, so the descriptor is closed only
  // after the dispatcher is gone.
  FileHandle console{::open((dir / "console").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  // Declared before the dispatcher, whose console thread may write to it until it is gone.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> failure_stream{std::tmpfile(), std::fclose};
  std::FILE* failures = failure_stream.get();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>();
  spdlog::logger logger{"qz_tls_client", dispatcher};
};

TEST_F(DispatcherTest, InfoAndMoreSevereReachTheFileAndTheConsoleOnceInstalled) {
  // spdlog loggers start at Info, which would stop debug and trace before they reach the
  // dispatcher.
  logger.set_level(spdlog::level::trace);
  // Nothing is installed yet, so this line is expected in neither output.
  logger.error("before installation");
  ASSERT_TRUE(dispatcher->install(outputs_on(dir / "t.log", console.get())));
  logger.error("error {}", 1);
  logger.warn("warn");
  // An empty message still gives a line, which ends in the blank after its level.
  logger.info("");
  logger.debug("debug");
  logger.trace("trace");
  const std::string file = read_file(dir / "t.log");
  EXPECT_TRUE(stamped_lines(file, {"ERROR error 1", "WARN warn", "INFO "})) << file;
  EXPECT_EQ(shown(), file);
  EXPECT_EQ(contents(failures), "");
}

TEST_F(DispatcherTest, OnlyTheFirstInstallationHolds) {
  ASSERT_TRUE(dispatcher->install(outputs_on(dir / "first.log", console.get())));
  // The refused outputs had already created second.log, which therefore exists but stays empty.
  EXPECT_FALSE(dispatcher->install(outputs_on(dir / "second.log", console.get())));
  logger.info("line");
  EXPECT_NE(read_file(dir / "first.log"), "");
  EXPECT_EQ(read_file(dir / "second.log"), "");
}

TEST_F(DispatcherTest, FailedFileDeliveryIsReportedAndTheConsoleStillGetsTheLine) {
  // /dev/full can be opened, but each write to it fails with ENOSPC, error 28.
  ASSERT_TRUE(dispatcher->install(outputs_on("/dev/full", console.get())));
  // The report names the source line of the call, so the QZ_LOG statement must stay directly below
  // this one; even a comment between them would make the numbers differ.
  const int line = __LINE__ + 1;
  QZ_LOG(logger, spdlog::level::info, "hello {}", "world");
  const std::string text = shown();
  ASSERT_TRUE(stamped_lines(text, {"INFO hello world"})) << text;
  // The attempted line is the one the console got, timestamp included, without its newline.
  EXPECT_EQ(contents(failures), "Error performing logging.\n\tattempted to log: " + text.substr(0, text.size() - 1) +
                                    "\n\trecord: Record { level: Info, target: \"qz_tls_client\", message: \"hello "
                                    "world\", module: \"TestBody\", file: \"" +
                                    __FILE__ + "\", line: " + std::to_string(line) +
                                    " }\n\tlogging error: No space left on device (os error 28)\n");
}

TEST_F(DispatcherTest, FailedConsoleDeliveriesAreReportedEachOnItsOwnLines) {
  // Writing to a descriptor opened for reading fails with EBADF, error 9.
  const FileHandle read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  ASSERT_TRUE(dispatcher->install(outputs_on(dir / "t.log", read_only.get())));
  logger.error("to both");
  logger.warn("again");
  EXPECT_TRUE(stamped_lines(read_file(dir / "t.log"), {"ERROR to both", "WARN again"}));
  // The flush succeeds although the writes failed: it waits for the queue to empty, not for the
  // lines to arrive.
  ASSERT_TRUE(dispatcher->flush_console(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  const std::string report = contents(failures);
  // Searching from position 1 passes over the first report, which starts at 0.
  const std::size_t second = report.find("Error performing logging.", 1);
  ASSERT_NE(second, std::string::npos) << report;
  // Cutting at the second heading and checking both ends of each half shows that the two reports
  // do not mix.
  for (const auto& [one, level, message] : {std::tuple{report.substr(0, second), "Error", "to both"},
                                            std::tuple{report.substr(second), "Warn", "again"}}) {
    EXPECT_TRUE(one.starts_with("Error performing logging.\n\tattempted to log: --")) << one;
    EXPECT_NE(one.find(std::string(message) + "\n\trecord: Record { level: " + level +
                       ", target: \"qz_tls_client\", message: \"" + message + "\""),
              std::string::npos)
        << one;
    EXPECT_TRUE(one.ends_with(" }\n\tlogging error: Bad file descriptor (os error 9)\n")) << one;
  }
}

}  // namespace
}  // namespace qzlib::logger
