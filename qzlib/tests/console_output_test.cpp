#include "logger/console_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <map>
#include <vector>

#include "logger/file_handle.hpp"
#include "logger/line_format.hpp"
#include "support/logger_tests.hpp"

namespace qzlib::logger {
namespace {

using namespace qz::test;
using namespace std::chrono_literals;

// A record of the program's target and its line as the dispatcher hands it on.
struct Line {
  explicit Line(std::string text) : message(std::move(text)) {
    fmt::memory_buffer formatted;
    format_line(formatted, record.level, message, record.time);
    formatted.push_back('\n');
    line.assign(formatted.data(), formatted.size());
  }
  std::string message;
  spdlog::details::log_msg record{spdlog::source_loc{__FILE__, __LINE__, "test"}, "qz_tls_client",
                                  spdlog::level::info, message};
  std::string line;
};

std::string read_file_of(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, n);
  return text;
}

struct FileCopies {
  std::mutex mutex;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  ConsoleOutput::FileCopy take() {
    return [this](const spdlog::details::log_msg& record, std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(record.level, line);
    };
  }
};

TEST(ConsoleOutput, LinesOfManyThreadsArriveWholeAndInEachThreadsOrder) {
  TempDir dir;
  const FileHandle out(::open((dir / "out").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  FileCopies copies;
  {
    ConsoleOutput console(out.get(), 1 << 20, stderr, copies.take());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          const Line l(fmt::format("thread {} line {}", t, i));
          console.deliver(l.record, l.line);
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(console.flush(std::chrono::steady_clock::now() + 10s));
  }
  std::map<int, int> next;
  const auto lines = lines_of(read_file(dir / "out"));
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    const auto rest = after_stamp(line);
    ASSERT_TRUE(rest && std::sscanf(std::string(*rest).c_str(), "INFO thread %d line %d", &t, &i) == 2) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_EQ(copies.count(), 0u);
}

// A pipe that nobody reads takes one page, then the writer waits; the queue fills behind it and
// every further line is left out until the reader comes back.
TEST(ConsoleOutput, StalledReaderCostsLinesNeverTheCallersTimeAndTheGapIsCounted) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const FileHandle write_end(fds[1]);
  FileCopies copies;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> failures{std::tmpfile(), std::fclose};
  constexpr int delivered = 2000;
  ConsoleOutput console(write_end.get(), 4096, failures.get(), copies.take());
  // Closed before the console is destroyed: should the test stop early, the writer's remaining
  // writes then fail (EPIPE, with SIGPIPE ignored) instead of waiting for a reader for ever.
  std::signal(SIGPIPE, SIG_IGN);
  const FileHandle read_end(fds[0]);
  // The pipe is full before the first line, so the writer waits from the start.
  ASSERT_EQ(::fcntl(read_end.get(), F_SETPIPE_SZ, 4096), 4096);
  const std::string filler(4095, 'f');
  ASSERT_EQ(::write(write_end.get(), (filler + "\n").data(), 4096), 4096);

  // Delivered on a thread of their own, so that a delivery that blocks fails the test instead of
  // holding it.
  auto deliveries = std::async(std::launch::async, [&] {
    for (int i = 0; i < delivered; ++i) {
      const Line l(fmt::format("line {}", i));
      console.deliver(l.record, l.line);
    }
  });
  ASSERT_EQ(deliveries.wait_for(30s), std::future_status::ready) << "a delivery waited for the stalled reader";
  EXPECT_FALSE(console.flush(std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(copies.count(), 0u);

  // The reader comes back: what was queued, then the notice, then what came after.
  std::string shown;
  const auto read_until = [&](std::string_view text) {
    for (auto end = std::chrono::steady_clock::now() + 30s; shown.find(text) == std::string::npos;) {
      pollfd p{read_end.get(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || ::poll(&p, 1, 100) < 0) return false;
      char buffer[4096];
      const ssize_t n = p.revents ? ::read(read_end.get(), buffer, sizeof buffer) : 0;
      if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(read_until("standard output\n")) << shown;
  const Line after("after the gap");
  console.deliver(after.record, after.line);
  ASSERT_TRUE(read_until("after the gap\n")) << shown;
  EXPECT_TRUE(console.flush(std::chrono::steady_clock::now() + 10s));

  auto lines = lines_of(shown);
  ASSERT_GE(lines.size(), 4u) << shown;
  EXPECT_EQ(lines.front(), filler);
  lines.erase(lines.begin());
  const std::size_t kept = lines.size() - 2;
  // The queue held some, and no more than its limit beside the line being written.
  EXPECT_GT(kept, 10u);
  std::size_t kept_bytes = 0;
  for (std::size_t i = 1; i < kept; ++i) kept_bytes += lines[i].size() + 1;
  EXPECT_LE(kept_bytes, 4096u);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(after_stamp(lines[i]), "INFO line " + std::to_string(i));
  const std::string notice =
      "WARN " + std::to_string(delivered - kept) + " log lines were not written to standard output";
  EXPECT_EQ(after_stamp(lines[kept]), notice) << shown;
  EXPECT_EQ(after_stamp(lines[kept + 1]), "INFO after the gap");
  // The file's copy of the notice is the same line, timestamp included; flush has seen the writer
  // take the notice from the queue, which it does after handing it to the file.
  ASSERT_EQ(copies.count(), 1u);
  EXPECT_EQ(copies.lines[0].first, spdlog::level::warn);
  EXPECT_EQ(copies.lines[0].second, lines[kept] + "\n");
  EXPECT_EQ(read_file_of(failures.get()), "");
}

}  // namespace
}  // namespace qzlib::logger
