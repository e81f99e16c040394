// init_logger installs process-wide state once, so each case runs it in a child process.
#include <gtest/gtest.h>

#include <map>
#include <qzlib/logger.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace qzlib::logger {
namespace {

using qzlib::testing::gunzip;
using qzlib::testing::read_file;
using qzlib::testing::run_child;
using qzlib::testing::tar_entry_data;
using qzlib::testing::TempDir;
using qzlib::testing::wait_until;
using qzlib::testing::write_file;
namespace fs = std::filesystem;

const std::string stamp = "--[0-9]{4}-[0-9]{2}-[0-9]{2}--[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}--";

// The program keeps its logger in a function-local static, made before init_logger runs.
spdlog::logger& program_log() {
  static const auto logger = target_logger("qz_tls_client");
  return *logger;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(InitLogger, TargetLoggersDropDebugAndTraceBeforeFormatting) {
  const auto logger = target_logger("qz_tls_client");
  EXPECT_EQ(logger->name(), "qz_tls_client");
  EXPECT_TRUE(logger->should_log(spdlog::level::info));
  EXPECT_FALSE(logger->should_log(spdlog::level::debug));
  EXPECT_FALSE(logger->should_log(spdlog::level::trace));
}

TEST(InitLogger, CreatesMissingDirectoriesAndWritesFileThenConsole) {
  TempDir dir;
  const auto child = run_child(dir.path(), [] {
    program_log().info("before installation");
    CHILD_CHECK(!init_logger(fs::path("a") / "b" / "log" / "x.log", 104857600));
    CHILD_CHECK(fs::is_regular_file("a/b/log/x.log") && read_file("a/b/log/x.log").empty());
    program_log().info("connecting {}", "127.0.0.1:7001");
    program_log().debug("hidden");
    program_log().trace("hidden");
    program_log().warn("warned");
    program_log().error("failed");
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  const std::string file = read_file(dir / "a/b/log/x.log");
  EXPECT_TRUE(std::regex_match(
      file, std::regex(stamp + "INFO connecting 127.0.0.1:7001\n" + stamp + "WARN warned\n" + stamp + "ERROR failed\n")))
      << file;
  EXPECT_EQ(child.out, file);
  EXPECT_EQ(child.err, "");
}

TEST(InitLogger, LogAsARegularFileFails) {
  TempDir dir;
  write_file(dir / "log", "not a directory");
  const auto child = run_child(dir.path(), [] {
    CHILD_CHECK(init_logger(fs::path("log") / "qz_tls_client.log", 104857600) ==
                std::error_code(ENOTDIR, std::system_category()));
    return 0;
  });
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(read_file(dir / "log"), "not a directory");
}

TEST(InitLogger, ExistingFileIsAppendedAndCountsTowardsTheLimit) {
  TempDir dir;
  fs::create_directory(dir / "log");
  write_file(dir / "log/t.log", "earlier\n");
  const auto child = run_child(dir.path(), [] {
    CHILD_CHECK(!init_logger("log/t.log", 1000));
    program_log().info("later");
    CHILD_CHECK(!fs::exists("log/t_1.log") && !fs::exists("log/t_1.log.tar.gz"));
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_TRUE(std::regex_match(read_file(dir / "log/t.log"), std::regex("earlier\n" + stamp + "INFO later\n")));

  // A file already over the limit rotates at the first line, and the archiving thread's messages
  // follow in the new file.
  write_file(dir / "log/t.log", std::string(2000, 'o'));
  const auto over = run_child(dir.path(), [] {
    CHILD_CHECK(!init_logger("log/t.log", 1000));
    program_log().info("first");
    CHILD_CHECK(wait_until([] { return !fs::exists("log/t_1.log"); }));
    return 0;
  });
  ASSERT_EQ(over.status, 0) << over.err;
  EXPECT_EQ(tar_entry_data(gunzip(dir / "log/t_1.log.tar.gz")), std::string(2000, 'o'));
  EXPECT_TRUE(std::regex_match(
      read_file(dir / "log/t.log"),
      std::regex(stamp + "INFO first\n" + stamp + "INFO start compressing log file log/t_1.log -> log/t_1.log.tar.gz\n" +
                 stamp + "INFO compress log file log/t_1.log -> log/t_1.log.tar.gz -- time: [0-9.]+(s|ms|µs|ns)\n")))
      << read_file(dir / "log/t.log");
}

TEST(InitLogger, SecondCallFailsAfterPreparingItsFileAndTheFirstLoggerStays) {
  TempDir dir;
  fs::create_directory(dir / "other");
  write_file(dir / "other/y_1.log", "left over");
  const auto child = run_child(dir.path(), [] {
    CHILD_CHECK(!init_logger("log/x.log", 104857600));
    const auto ec = init_logger("other/y.log", 104857600);
    CHILD_CHECK(ec == errc::already_installed);
    CHILD_CHECK(ec.message() == "attempted to set a logger after the logging system was already initialized");
    program_log().info("still here");
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_TRUE(std::regex_match(read_file(dir / "log/x.log"), std::regex(stamp + "INFO still here\n")));
  EXPECT_EQ(read_file(dir / "other/y.log"), "");
  EXPECT_FALSE(fs::exists(dir / "other/y_1.log"));
  EXPECT_EQ(tar_entry_data(gunzip(dir / "other/y_1.log.tar.gz")), "left over");
  EXPECT_TRUE(std::regex_search(child.out, std::regex("^start compressing log file other/y_1.log -> "
                                                      "other/y_1.log.tar.gz\ncompress log file other/y_1.log")));
}

TEST(InitLogger, ManyThreadsAcrossRotationsLoseAndSplitNoLine) {
  constexpr int threads = 8, lines_per_thread = 400;
  constexpr std::uint64_t max_size = 4096;
  TempDir dir;
  const auto child = run_child(dir.path(), [] {
    CHILD_CHECK(!init_logger("log/t.log", max_size));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([t] {
        for (int i = 0; i < lines_per_thread; ++i)
          program_log().info("thread {} line {} {}", t, i, std::string(static_cast<std::size_t>(i % 37), 'x'));
      });
    for (auto& worker : workers) worker.join();
    // The archiving threads are detached; each deletes its rotated file as its last step.
    CHILD_CHECK(wait_until([] {
      for (const auto& entry : fs::directory_iterator("log"))
        if (std::regex_match(entry.path().filename().string(), std::regex("t_[0-9]+\\.log"))) return false;
      return true;
    }));
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "");

  // Every file, archives in index order and then the current one, holds whole lines only.
  std::vector<std::string> files;
  for (int n = 1; fs::exists(dir / ("log/t_" + std::to_string(n) + ".log.tar.gz")); ++n)
    files.push_back(tar_entry_data(gunzip(dir / ("log/t_" + std::to_string(n) + ".log.tar.gz"))));
  files.push_back(read_file(dir / "log/t.log"));
  ASSERT_GT(files.size(), 10u);

  const std::regex line_pattern(stamp + "INFO (thread ([0-9]+) line ([0-9]+) x*|start compressing log file .*|"
                                        "compress log file .* -- time: .*)");
  const std::regex ours("thread ([0-9]+) line ([0-9]+) (x*)$");
  std::map<std::pair<int, int>, int> seen;
  int archive_messages = 0;
  for (const auto& file : files) {
    EXPECT_LE(file.size(), max_size);
    ASSERT_TRUE(file.empty() || file.back() == '\n');
    for (const auto& line : lines_of(file)) {
      ASSERT_TRUE(std::regex_match(line, line_pattern)) << line;
      std::smatch match;
      if (std::regex_search(line, match, ours)) {
        const int t = std::stoi(match[1]), i = std::stoi(match[2]);
        EXPECT_EQ(match[3].length(), i % 37) << line;
        ++seen[{t, i}];
      } else {
        ++archive_messages;
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines_per_thread));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << " " << key.second;
  EXPECT_EQ(archive_messages, 2 * static_cast<int>(files.size() - 1));

  // The console got the same lines, whole.
  int console_lines = 0;
  for (const auto& line : lines_of(child.out)) {
    ASSERT_TRUE(std::regex_match(line, line_pattern)) << line;
    ++console_lines;
  }
  EXPECT_EQ(console_lines, threads * lines_per_thread + archive_messages);
}

}  // namespace
}  // namespace qzlib::logger
