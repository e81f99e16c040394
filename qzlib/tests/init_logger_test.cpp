// init_logger installs process-wide state once, so each case runs it in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <qzlib/logger.hpp>
#include <thread>
#include <vector>

#include "logger/archiver.hpp"
#include "support/logger_tests.hpp"

namespace qzlib::logger {
namespace {

using namespace qz::test;
namespace fs = std::filesystem;

// The program keeps its logger in a function-local static, made before init_logger runs.
spdlog::logger& program_log() {
  // The static pointer keeps the logger alive, so the returned reference stays valid until the
  // process exits.
  static const auto logger = target_logger("qz_tls_client");
  return *logger;
}

TEST(InitLogger, TargetLoggersDropDebugAndTraceBeforeFormatting) {
  // No init_logger is needed here: the level belongs to the logger itself, so a dropped call costs
  // no formatting.
  const auto logger = target_logger("qz_tls_client");
  EXPECT_EQ(logger->name(), "qz_tls_client");
  EXPECT_TRUE(logger->should_log(spdlog::level::info));
  EXPECT_FALSE(logger->should_log(spdlog::level::debug));
  EXPECT_FALSE(logger->should_log(spdlog::level::trace));
}

TEST(InitLogger, CreatesMissingDirectoriesAndWritesFileThenConsole) {
  TempDir dir;
  const auto child = run_child(dir.path(), [] {
    // Logged before there are outputs, so it must appear neither in the file nor on the console.
    program_log().info("before installation");
    CHILD_CHECK(!init_logger(fs::path("a") / "b" / "log" / "x.log", 104857600));
    // The file is created by init_logger itself, not by the first line.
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
  EXPECT_TRUE(stamped_lines(file, {"INFO connecting 127.0.0.1:7001", "WARN warned", "ERROR failed"})) << file;
  // Both outputs get the same bytes, timestamps included, which also shows that the early line was
  // not printed.
  EXPECT_EQ(child.out, file);
  EXPECT_EQ(child.err, "");
}

TEST(InitLogger, LogAsARegularFileFails) {
  TempDir dir;
  // A regular file stands where the directory should be, so nothing can be created below it and
  // the call fails with ENOTDIR.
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
    // The 8 bytes already there and one short line stay well below 1000, so nothing rotates yet.
    CHILD_CHECK(!init_logger("log/t.log", 1000));
    program_log().info("later");
    CHILD_CHECK(!fs::exists("log/t_1.log") && !fs::exists("log/t_1.log.tar.gz"));
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  const std::string appended = read_file(dir / "log/t.log");
  // The prefix is tested first, so `substr(8)`, which skips "earlier\n", runs only on a text at
  // least that long.
  EXPECT_TRUE(appended.starts_with("earlier\n") && stamped_lines(appended.substr(8), {"INFO later"})) << appended;

  // A file already over the limit rotates at the first line, and the archiving thread's messages
  // follow in the new file.
  write_file(dir / "log/t.log", std::string(2000, 'o'));
  // A new child, since the logger can be installed just once in a process. The 2000 bytes it finds
  // exceed the limit before anything is written.
  const auto over = run_child(dir.path(), [] {
    CHILD_CHECK(!init_logger("log/t.log", 1000));
    program_log().info("first");
    // Archiving runs on a detached thread that deletes the rotated file last. Returning earlier
    // could end the process with the archive half made.
    CHILD_CHECK(wait_until([] { return !fs::exists("log/t_1.log"); }));
    return 0;
  });
  ASSERT_EQ(over.status, 0) << over.err;
  EXPECT_EQ(tar_entry_data(gunzip(dir / "log/t_1.log.tar.gz")), std::string(2000, 'o'));
  const std::string current = read_file(dir / "log/t.log");
  const auto lines = lines_of(current);
  // The line that caused the rotation and the two messages of the archiving thread.
  ASSERT_EQ(lines.size(), 3u) << current;
  EXPECT_EQ(after_stamp(lines[0]), "INFO first");
  EXPECT_EQ(after_stamp(lines[1]), "INFO start compressing log file log/t_1.log -> log/t_1.log.tar.gz");
  const auto last = after_stamp(lines[2]);
  // The optional is tested before it is used; `substr(5)` then skips "INFO ".
  ASSERT_TRUE(last && last->starts_with("INFO ")) << current;
  EXPECT_TRUE(is_compressed_message(last->substr(5), "log/t_1.log", "log/t_1.log.tar.gz")) << current;
}

TEST(InitLogger, SecondCallFailsAfterPreparingItsFileAndTheFirstLoggerStays) {
  TempDir dir;
  fs::create_directory(dir / "other");
  // A rotated file in the second call's directory: its archive shows that the call swept there
  // before it was refused.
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
  EXPECT_TRUE(stamped_lines(read_file(dir / "log/x.log"), {"INFO still here"}));
  // The second call also created its own log file, but no line went into it.
  EXPECT_EQ(read_file(dir / "other/y.log"), "");
  EXPECT_FALSE(fs::exists(dir / "other/y_1.log"));
  EXPECT_EQ(tar_entry_data(gunzip(dir / "other/y_1.log.tar.gz")), "left over");
  const auto printed = lines_of(child.out);
  // The two messages of the sweep are printed without a timestamp, unlike the line that comes
  // through the logger.
  ASSERT_EQ(printed.size(), 3u) << child.out;
  EXPECT_EQ(printed[0], "start compressing log file other/y_1.log -> other/y_1.log.tar.gz");
  EXPECT_TRUE(is_compressed_message(printed[1], "other/y_1.log", "other/y_1.log.tar.gz"));
  EXPECT_EQ(after_stamp(printed[2]), "INFO still here");
}

TEST(InitLogger, ArchivingThreadLeavesWhatIsNotItsOwnFileAloneWithAnErrorLine) {
  TempDir outside;
  write_file(outside / "secret", "secret");
  const struct {
    // `plant` runs inside the child, whose working directory is the case's own, so the relative
    // names below refer to that directory.
    const char* what;
    // Puts something in place of the rotated file or its archive, as if after the rotation.
    std::function<void()> plant;
    const char* expected;
    bool needs_root = false;
  } cases[] = {
      {"link", [&] { fs::create_symlink(outside / "secret", "log/t_1.log"); },
       "ERROR log file log/t_1.log is a symbolic link, not a regular file; left alone"},
      {"FIFO", [] { ASSERT_EQ(::mkfifo("log/t_1.log", 0644), 0); },
       "ERROR log file log/t_1.log is a FIFO, not a regular file; left alone"},
      {"hard link", [&] { fs::create_hard_link(outside / "secret", "log/t_1.log"); },
       "ERROR log file log/t_1.log has 2 links; left alone"},
      {"another user's file",
       [] {
         write_file("log/t_1.log", "theirs");
         ASSERT_TRUE(give_away("log/t_1.log"));
       },
       "ERROR log file log/t_1.log belongs to another user (uid 65534); left alone", true},
      {"archive name a link",
       [&] {
         write_file("log/t_1.log", "rotated");
         fs::create_symlink(outside / "secret", "log/t_1.log.tar.gz");
       },
       "ERROR log file log/t_1.log.tar.gz is a symbolic link, not a regular file; left alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Passed over without a failure here; the skip at the end of the test reports it.
    if (c.needs_root && !may_plant_as_other_user()) continue;
    TempDir dir;
    fs::create_directory(dir / "log");
    const auto child = run_child(dir.path(), [&] {
      // The logger starts first, so its sweep of leftovers does not meet the planted entry; only
      // the archiving started below does.
      CHILD_CHECK(!init_logger("log/t.log", 104857600));
      c.plant();
      // Reading a FIFO would wait for a writer.
      const auto content = [] { return fs::is_fifo("log/t_1.log") ? std::string() : read_file("log/t_1.log"); };
      // The content is taken before the archiving starts and compared after its message, to show
      // that the entry was not written to.
      const auto before = content();
      LogDirectory directory;
      CHILD_CHECK(!LogDirectory::open("log", directory));
      // Starts the archiving of index 1 directly, as if a rotation had just happened, without
      // writing enough lines to cause one.
      CHILD_CHECK(!start_archiving(directory, LogNames("log/t.log"), 1));
      // The archiving thread works on its own, so its error line in the log file is the sign that
      // it has decided.
      CHILD_CHECK(wait_until([] { return !read_file("log/t.log").empty(); }));
      CHILD_CHECK(content() == before);
      return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_TRUE(stamped_lines(read_file(dir / "log/t.log"), {c.expected})) << read_file(dir / "log/t.log");
    EXPECT_EQ(child.out, read_file(dir / "log/t.log"));
    // symlink_status looks at the entry itself, so a link counts as present whatever its target
    // is.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "log/t_1.log")));
    // t.log and t_1.log make two entries, a planted archive name the third. One more would be a
    // temporary or an archive that should not exist.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "log"), fs::directory_iterator()),
              fs::exists(fs::symlink_status(dir / "log/t_1.log.tar.gz")) ? 3 : 2);
    EXPECT_EQ(read_file(outside / "secret"), "secret");
  }
  if (!may_plant_as_other_user()) GTEST_SKIP() << planting_needs_root << " (the case of another user's file skipped)";
}

// Anything but an own file under the current log file's name is never written; the process starts
// and logs to standard output only, after one Error line that names it.
TEST(InitLogger, CurrentLogFileThatIsNotItsOwnIsLeftAloneAndOnlyTheConsoleLogs) {
  TempDir outside;
  write_file(outside / "other", "other\n");
  const struct {
    const char* what;
    std::function<void()> plant;
    // The part of the message that differs from case to case; the text around it is added where
    // the line is compared.
    const char* why;
    bool needs_root = false;
  } cases[] = {
      {"hard link", [&] { fs::create_hard_link(outside / "other", "log/t.log"); }, "has 2 links"},
      {"link", [&] { fs::create_symlink(outside / "other", "log/t.log"); },
       "is a symbolic link, not a regular file"},
      {"directory", [] { fs::create_directory("log/t.log"); }, "is a directory, not a regular file"},
      {"another user's file",
       [] {
         write_file("log/t.log", "theirs\n");
         ASSERT_TRUE(give_away("log/t.log"));
       },
       "belongs to another user (uid 65534)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !may_plant_as_other_user()) continue;
    TempDir dir;
    fs::create_directory(dir / "log");
    // A real leftover beside the unusable current file, to show that the sweep does its work all
    // the same.
    write_file(dir / "log/t_1.log", "left over\n");
    const auto child = run_child(dir.path(), [&] {
      // Planted before init_logger, unlike in the test above, because here the opening of the log
      // file has to meet it.
      c.plant();
      // Both messages are longer than 10 bytes, so a log file in use would rotate.
      CHILD_CHECK(!init_logger("log/t.log", 10));
      program_log().info("a line longer than the limit");
      program_log().info("another");
      return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err, "");
    const auto printed = lines_of(child.out);
    // Two messages of the sweep, the error line, then the two logged lines. The error must come
    // before the first line that misses the file.
    ASSERT_EQ(printed.size(), 5u) << child.out;
    // The sweep still archives what an earlier run left.
    EXPECT_EQ(printed[0], "start compressing log file log/t_1.log -> log/t_1.log.tar.gz");
    EXPECT_EQ(after_stamp(printed[2]),
              std::string("ERROR log file log/t.log ") + c.why + "; left alone; logging to standard output only");
    EXPECT_EQ(after_stamp(printed[3]), "INFO a line longer than the limit");
    EXPECT_EQ(read_file(outside / "other"), "other\n");
    // Index 1 is taken by the leftover's archive, so a rotation would show up under index 2.
    EXPECT_FALSE(fs::exists(dir / "log/t_2.log"));
    EXPECT_FALSE(fs::exists(dir / "log/t_2.log.tar.gz"));
  }
  if (!may_plant_as_other_user()) GTEST_SKIP() << planting_needs_root << " (the case of another user's file skipped)";
}

TEST(InitLogger, ManyThreadsAcrossRotationsLoseAndSplitNoLine) {
  // 3200 lines of at least 22 bytes, even without their timestamps, are 70400 bytes, more than 17
  // files of 4096. The test therefore crosses many rotations.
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
    // After the joins no thread of the test logs any more, so no new line of theirs can start a
    // rotation during the wait below.
    for (auto& worker : workers) worker.join();
    // The archiving threads are detached; each deletes its rotated file as its last step.
    CHILD_CHECK(wait_until([] {
      // Rotated files end in .log and archives in .gz, so a .log file other than t.log is one
      // still waiting to be archived or deleted.
      for (const auto& entry : fs::directory_iterator("log"))
        if (entry.path().extension() == ".log" && entry.path().filename() != "t.log") return false;
      return true;
    }));
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "");

  // Every file, archives in index order and then the current one, holds whole lines only.
  std::vector<std::string> files;
  // The loop ends at the first missing index. Lines in archives behind a gap would not be read,
  // and the count of distinct lines below would fall short.
  for (int n = 1; fs::exists(dir / ("log/t_" + std::to_string(n) + ".log.tar.gz")); ++n)
    files.push_back(tar_entry_data(gunzip(dir / ("log/t_" + std::to_string(n) + ".log.tar.gz"))));
  files.push_back(read_file(dir / "log/t.log"));
  ASSERT_GT(files.size(), 10u);

  // A line of the test: "thread {t} line {i} " and i % 37 letters x. The only other lines are the
  // archiving threads' messages and, where standard output fell behind the eight threads (on a
  // loaded machine), the notice of how many lines it left out, which goes to both outputs.
  struct Seen {
    // How often each pair of thread and line number was seen: a lost line has no entry, a repeated
    // one has a count above 1.
    std::map<std::pair<int, int>, int> lines;
    std::size_t notices = 0, left_out = 0;
  };
  const auto classify = [](const std::string& line, Seen& seen) {
    // A line without a valid timestamp is rejected; half of a split line would be caught this way.
    const auto rest = after_stamp(line);
    if (!rest) return false;
    if (rest->starts_with("WARN ")) {
      const std::string message(rest->substr(5));
      unsigned long long n = 0;
      int end = 0;
      // %n stores how many characters were read and does not add to the result, so 1 is a full
      // match. If the text after the number differs, `end` stays 0; if more text follows, it is
      // smaller than the message.
      if (std::sscanf(message.c_str(), "%llu log lines were not written to standard output%n", &n, &end) != 1 ||
          static_cast<std::size_t>(end) != message.size())
        return false;
      ++seen.notices;
      seen.left_out += n;
      return true;
    }
    if (!rest->starts_with("INFO ")) return false;
    const std::string message(rest->substr(5));
    if (message.starts_with("start compressing log file ") || message.starts_with("compress log file ")) return true;
    int t = -1, i = -1, end = 0;
    if (std::sscanf(message.c_str(), "thread %d line %d %n", &t, &i, &end) != 2 || end == 0) return false;
    // The letters must be exactly those that the line number calls for, 40 % 37 = 3 in this
    // example, so a cut or merged line fails.
    if (message.substr(static_cast<std::size_t>(end)) != std::string(static_cast<std::size_t>(i % 37), 'x')) return false;
    ++seen.lines[{t, i}];
    return true;
  };
  Seen seen;
  std::size_t lines_in_files = 0;
  for (const auto& file : files) {
    // The limit holds for the archived files and the current one alike, the archiving messages
    // included.
    EXPECT_LE(file.size(), max_size);
    // A line torn by a rotation would leave a file that does not end in a newline.
    ASSERT_TRUE(file.empty() || file.back() == '\n');
    for (const auto& line : lines_of(file)) {
      ASSERT_TRUE(classify(line, seen)) << line;
      ++lines_in_files;
    }
  }
  // What remains after the test's own lines and the notices. `lines.size()` counts distinct lines,
  // so the figure is right only if none is repeated, which the loop below checks.
  const std::size_t archive_messages = lines_in_files - seen.lines.size() - seen.notices;
  EXPECT_EQ(seen.lines.size(), static_cast<std::size_t>(threads * lines_per_thread));
  for (const auto& [key, count] : seen.lines) EXPECT_EQ(count, 1) << key.first << " " << key.second;
  // Each archive has a start and an end message, and all files but the current one are archives.
  EXPECT_EQ(archive_messages, 2 * (files.size() - 1));

  // The console got the same lines, whole, but for those its notices count as left out.
  Seen shown;
  const auto console = lines_of(child.out);
  for (const auto& line : console) ASSERT_TRUE(classify(line, shown)) << line;
  // A notice goes to both outputs, so the console must show as many as the files do, with the same
  // totals.
  EXPECT_EQ(shown.notices, seen.notices);
  EXPECT_EQ(shown.left_out, seen.left_out);
  // If the files hold 3300 lines and one notice counts 40 left out, the console has 3260; the
  // notice itself is in both figures.
  EXPECT_EQ(console.size() + seen.left_out, lines_in_files);
  for (const auto& [key, count] : shown.lines) {
    EXPECT_EQ(count, 1) << key.first << " " << key.second;
    // The console may lack lines that the files have, but it must not show one that they lack.
    EXPECT_TRUE(seen.lines.contains(key)) << key.first << " " << key.second;
  }
  // With nothing left out, the console must have every line of the test, not just a part of them.
  if (seen.left_out == 0) {
    EXPECT_EQ(shown.lines, seen.lines);
  }
}

}  // namespace
}  // namespace qzlib::logger
