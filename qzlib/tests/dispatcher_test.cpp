/*
 * Checks how a dispatcher hands log records to a file and a console stream, and what it reports
 * when one of the two fails. A test builds Outputs over a path and a stdio stream, installs them
 * in the fixture's dispatcher and logs through a spdlog logger that has the dispatcher as its
 * sink. The file is then read back by its path, the temporary streams through their own handles.
 */
#include "logger/dispatcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <qzlib/logger.hpp>

#include "test_support.hpp"

namespace qzlib::logger {
namespace {

using namespace qzlib::testing;

// The stream was written to just before, so it has to be flushed and rewound before it can be read
// from the start.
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
  ~DispatcherTest() override {
    std::fclose(console);
    std::fclose(failures);
  }
  // The outputs never rotate here, so the file may be any writable one, /dev/full included.
  std::unique_ptr<Outputs> outputs_on(const std::filesystem::path& path, std::FILE* console_stream) {
    LogDirectory directory;
    EXPECT_FALSE(LogDirectory::open(dir.path(), directory));
    // O_CREAT makes a file that is missing, so the path exists even if the outputs are never
    // installed.
    FileHandle file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(file);
    return std::make_unique<Outputs>(RotatingFileWriter(directory, path, 1 << 20, std::move(file), 0,
                                                        [](auto&, auto&, auto) { return std::error_code{}; }),
                                     ConsoleOutput(console_stream), failures);
  }

  // Members are destroyed in reverse order, so the logger and the dispatcher go before the
  // directory that holds the log file.
  TempDir dir;
  std::FILE* console = std::tmpfile();
  std::FILE* failures = std::tmpfile();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>();
  spdlog::logger logger{"qz_tls_client", dispatcher};
};

TEST_F(DispatcherTest, InfoAndMoreSevereReachTheFileAndTheConsoleOnceInstalled) {
  logger.set_level(spdlog::level::trace);
  // Nothing is installed yet, so this record is dropped, not kept for later: the expected lines
  // start at "error 1".
  logger.error("before installation");
  ASSERT_TRUE(dispatcher->install(outputs_on(dir / "t.log", console)));
  logger.error("error {}", 1);
  logger.warn("warn");
  // An empty message still makes a line, which ends in the blank after the level: "INFO ".
  logger.info("");
  logger.debug("debug");
  logger.trace("trace");
  const std::string file = read_file(dir / "t.log");
  EXPECT_TRUE(stamped_lines(file, {"ERROR error 1", "WARN warn", "INFO "})) << file;
  EXPECT_EQ(contents(console), file);
  EXPECT_EQ(contents(failures), "");
}

TEST_F(DispatcherTest, OnlyTheFirstInstallationHolds) {
  ASSERT_TRUE(dispatcher->install(outputs_on(dir / "first.log", console)));
  EXPECT_FALSE(dispatcher->install(outputs_on(dir / "second.log", console)));
  logger.info("line");
  EXPECT_NE(read_file(dir / "first.log"), "");
  // outputs_on had already created second.log, so it exists but stays empty.
  EXPECT_EQ(read_file(dir / "second.log"), "");
}

TEST_F(DispatcherTest, FailedFileDeliveryIsReportedAndTheConsoleStillGetsTheLine) {
  // /dev/full can be opened, but a write to it fails with ENOSPC, error 28.
  ASSERT_TRUE(dispatcher->install(outputs_on("/dev/full", console)));
  // Has to stay directly above the QZ_LOG call, since the report must name that call's line.
  const int line = __LINE__ + 1;
  QZ_LOG(logger, spdlog::level::info, "hello {}", "world");
  const std::string shown = contents(console);
  ASSERT_TRUE(stamped_lines(shown, {"INFO hello world"})) << shown;
  // The report quotes the line without its newline, which substr cuts off here.
  EXPECT_EQ(contents(failures), "Error performing logging.\n\tattempted to log: " + shown.substr(0, shown.size() - 1) +
                                    "\n\trecord: Record { level: Info, target: \"qz_tls_client\", message: \"hello "
                                    "world\", module: \"TestBody\", file: \"" +
                                    __FILE__ + "\", line: " + std::to_string(line) +
                                    " }\n\tlogging error: No space left on device (os error 28)");
}

TEST_F(DispatcherTest, FailedConsoleDeliveryIsReported) {
  // Opened for reading only, so a write to the stream fails with EBADF, error 9.
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_TRUE(read_only);
  ASSERT_TRUE(dispatcher->install(outputs_on(dir / "t.log", read_only)));
  logger.error("to both");
  EXPECT_TRUE(stamped_lines(read_file(dir / "t.log"), {"ERROR to both"}));
  const std::string report = contents(failures);
  EXPECT_TRUE(report.starts_with("Error performing logging.\n\tattempted to log: --")) << report;
  EXPECT_NE(report.find("ERROR to both\n\trecord: Record { level: Error, target: \"qz_tls_client\", message: \"to both\""),
            std::string::npos)
      << report;
  EXPECT_TRUE(report.ends_with(" }\n\tlogging error: Bad file descriptor (os error 9)")) << report;
  std::fclose(read_only);
}

}  // namespace
}  // namespace qzlib::logger
