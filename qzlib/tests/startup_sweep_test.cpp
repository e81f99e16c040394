/*
 * Checks the sweep that packs rotated log files left behind by an earlier run. Each test lays out
 * files in a temporary directory, runs the sweep through the fixture, and then compares the
 * returned error, the printed messages and what is left on disk. The sweep goes up from index 1,
 * packs each regular rotated file, passes over indices that have only an archive, and ends at the
 * first index with neither or at the first failure.
 */
#include "logger/startup_sweep.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "logger/log_directory.hpp"
#include "test_support.hpp"

namespace qzlib::logger {
namespace {

using namespace qzlib::testing;
namespace fs = std::filesystem;

class StartupSweepTest : public ::testing::Test {
 protected:
  // Runs the sweep on dir/base and returns its result; its messages land in `output`.
  std::error_code sweep(const std::string& base) {
    // The sweep prints to a stdio stream, so a temporary file collects its messages to be read
    // back below.
    std::FILE* out = std::tmpfile();
    LogDirectory directory;
    if (auto ec = LogDirectory::open(dir.path(), directory)) return ec;
    const auto ec = sweep_leftovers(directory, dir / base, out);
    // Going from writing to reading on one stream needs a repositioning call in between, and
    // reading has to start at the beginning.
    std::rewind(out);
    output.clear();
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) output.append(buffer, n);
    std::fclose(out);
    return ec;
  }
  // True when `output` holds exactly the two messages for the pair at `index` of `stem`.
  bool announced(const std::string& stem, int index) const {
    const auto lines = qzlib::testing::lines_of(output);
    return output.ends_with('\n') && lines.size() == 2 && announced_at(lines, 0, stem, index);
  }
  // Checks the start message at `at` and the finish message after it. The size is tested first, so
  // output that is too short gives false instead of an access past the end.
  bool announced_at(const std::vector<std::string>& lines, std::size_t at, const std::string& stem, int index) const {
    const std::string rotated = (dir / (stem + "_" + std::to_string(index) + ".log")).string();
    const std::string archive = rotated + ".tar.gz";
    return lines.size() >= at + 2 && lines[at] == "start compressing log file " + rotated + " -> " + archive &&
           qzlib::testing::is_compressed_message(lines[at + 1], rotated, archive);
  }

  TempDir dir;
  std::string output;
};

// A rotated file that still exists means its archive was not completed, whatever the archive
// holds. The sweep therefore packs it again over the partial archive, and the rotated file goes.
TEST_F(StartupSweepTest, RewritesPartialArchiveAndDeletesRotatedFile) {
  write_file(dir / "t_1.log", "first run\n");
  write_file(dir / "t_1.log.tar.gz", "\x1F\x8B partial");
  ASSERT_FALSE(sweep("t.log"));
  EXPECT_TRUE(announced("t", 1)) << output;
  EXPECT_FALSE(fs::exists(dir / "t_1.log"));
  EXPECT_EQ(tar_entry_data(gunzip(dir / "t_1.log.tar.gz")), "first run\n");
}

// Index 1 has only an archive and counts as done, index 2 is packed, and index 3 has neither file,
// so the sweep ends there and never reaches t_4.log.
TEST_F(StartupSweepTest, SkipsArchivedIndicesAndStopsAtTheFirstFreeOne) {
  write_file(dir / "t_1.log.tar.gz", "kept as it is");
  write_file(dir / "t_2.log", "second\n");
  write_file(dir / "t_4.log", "beyond the gap\n");
  ASSERT_FALSE(sweep("t.log"));
  EXPECT_TRUE(announced("t", 2)) << output;
  EXPECT_EQ(read_file(dir / "t_1.log.tar.gz"), "kept as it is");
  EXPECT_EQ(tar_entry_data(gunzip(dir / "t_2.log.tar.gz")), "second\n");
  EXPECT_TRUE(fs::exists(dir / "t_4.log"));
  EXPECT_FALSE(fs::exists(dir / "t_4.log.tar.gz"));
}

// Both cases share one directory. The archive left by the first does not disturb the second, since
// the stems differ and each has its own indices.
TEST_F(StartupSweepTest, NamesFollowTheStemRule) {
  const struct {
    const char* base;
    const char* stem;
  } cases[] = {{"x.txt", "x.txt"}, {"t.log.log", "t"}};
  for (const auto& c : cases) {
    const std::string rotated = std::string(c.stem) + "_1.log";
    write_file(dir / rotated, "content");
    ASSERT_FALSE(sweep(c.base));
    EXPECT_TRUE(announced(c.stem, 1)) << output;
    EXPECT_FALSE(fs::exists(dir / rotated));
    EXPECT_EQ(tar_entry_data(gunzip(dir / (rotated + ".tar.gz"))), "content");
  }
}

TEST_F(StartupSweepTest, NothingLeftOverPrintsNothing) {
  ASSERT_FALSE(sweep("t.log"));
  EXPECT_EQ(output, "");
}

// Index 1 is finished before index 2 fails, so its archive must stay. At index 2 the rotated file
// is still the only copy of its data and has to survive, while the temporary archive is cleaned
// up. Index 3 is not tried.
TEST_F(StartupSweepTest, FailureEndsTheSweepAndKeepsEarlierArchives) {
  write_file(dir / "t_1.log", "one");
  write_file(dir / "t_2.log", "two");
  std::filesystem::create_directory(dir / "t_2.log.tar.gz");  // the finished archive cannot take this name
  write_file(dir / "t_3.log", "three");
  EXPECT_EQ(sweep("t.log"), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(tar_entry_data(gunzip(dir / "t_1.log.tar.gz")), "one");
  EXPECT_EQ(read_file(dir / "t_2.log"), "two");
  EXPECT_FALSE(fs::exists(dir / "t_2.log.tar.gz.tmp"));
  EXPECT_TRUE(fs::exists(dir / "t_3.log"));
  EXPECT_FALSE(fs::exists(dir / "t_3.log.tar.gz"));
}

// Names planted in the log directory never lead the sweep outside it: what is not a regular file is
// left alone with a message, and an archive or temporary name taken by a link is replaced, the
// link's target untouched.
TEST_F(StartupSweepTest, OnlyRegularFilesArePackedAndNoLinkIsFollowed) {
  TempDir outside;
  const struct {
    std::string name;
    std::function<void(const fs::path&)> plant;
  } planted[] = {
      {"t_1.log", [&](const fs::path& at) { fs::create_symlink(outside / "secret", at); }},
      {"t_2.log", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"t_3.log", [](const fs::path& at) { fs::create_directory(at); }},
      {"t_4.log.tar.gz", [&](const fs::path& at) { fs::create_symlink(outside / "archive", at); }},
      {"t_4.log.tar.gz.tmp", [&](const fs::path& at) { fs::create_symlink(outside / "temporary", at); }},
      {"t_5.log.tar.gz.tmp", [&](const fs::path& at) { fs::create_symlink(outside / "missing", at); }},
  };
  // Each target holds its own name as content, so one loop can check afterwards that none was
  // changed. "missing" is deliberately not created, which makes the link at t_5.log.tar.gz.tmp a
  // dangling one.
  for (const char* name : {"secret", "archive", "temporary"}) write_file(outside / name, name);
  for (const auto& p : planted) p.plant(dir / p.name);
  write_file(dir / "t_4.log", "four\n");
  write_file(dir / "t_5.log", "five\n");

  ASSERT_FALSE(sweep("t.log"));
  const auto lines = qzlib::testing::lines_of(output);
  // Three messages for the entries left alone at 1 to 3, then two each for the files packed at 4
  // and 5. An entry that is not a regular file still occupies its index, so the sweep goes on past
  // it.
  ASSERT_EQ(lines.size(), 7u) << output;
  const auto left = [&](int index, const char* kind) {
    return "log file " + (dir / ("t_" + std::to_string(index) + ".log")).string() + " is " + kind +
           ", not a regular file; left alone";
  };
  EXPECT_EQ(lines[0], left(1, "a symbolic link"));
  EXPECT_EQ(lines[1], left(2, "a FIFO"));
  EXPECT_EQ(lines[2], left(3, "a directory"));
  EXPECT_TRUE(announced_at(lines, 3, "t", 4)) << output;
  EXPECT_TRUE(announced_at(lines, 5, "t", 5)) << output;

  for (const char* name : {"secret", "archive", "temporary"}) EXPECT_EQ(read_file(outside / name), name);
  // Creating the temporary archive through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(outside / "missing"));
  EXPECT_TRUE(fs::is_symlink(dir / "t_1.log"));
  EXPECT_TRUE(fs::is_fifo(dir / "t_2.log"));
  EXPECT_TRUE(fs::is_directory(dir / "t_3.log"));
  for (int index : {4, 5}) {
    const auto archive = dir / ("t_" + std::to_string(index) + ".log.tar.gz");
    // symlink_status looks at the name itself. Without it, a link to a regular file would pass as
    // one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive))) << index;
    // A plain exists() follows links and reports a dangling one as absent, so a leftover temporary
    // link would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ("t_" + std::to_string(index) + ".log.tar.gz.tmp")))) << index;
  }
  EXPECT_EQ(tar_entry_data(gunzip(dir / "t_4.log.tar.gz")), "four\n");
  EXPECT_EQ(tar_entry_data(gunzip(dir / "t_5.log.tar.gz")), "five\n");
}

}  // namespace
}  // namespace qzlib::logger
