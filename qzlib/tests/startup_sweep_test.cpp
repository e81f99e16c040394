#include "logger/startup_sweep.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <set>

#include "logger/log_directory.hpp"
#include "support/logger_tests.hpp"

namespace qzlib::logger {
namespace {

using namespace qz::test;
namespace fs = std::filesystem;

class StartupSweepTest : public ::testing::Test {
 protected:
  // Runs the sweep on dir/base and returns its result; its messages land in `output`.
  std::error_code sweep(const std::string& base) {
    std::FILE* out = std::tmpfile();
    LogDirectory directory;
    if (auto ec = LogDirectory::open(dir.path(), directory)) return ec;
    const auto ec = sweep_leftovers(directory, dir / base, out);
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
    const auto lines = qz::test::lines_of(output);
    return output.ends_with('\n') && lines.size() == 2 && announced_at(lines, 0, stem, index);
  }
  bool announced_at(const std::vector<std::string>& lines, std::size_t at, const std::string& stem, int index) const {
    const std::string rotated = (dir / (stem + "_" + std::to_string(index) + ".log")).string();
    const std::string archive = rotated + ".tar.gz";
    return lines.size() >= at + 2 && lines[at] == "start compressing log file " + rotated + " -> " + archive &&
           qz::test::is_compressed_message(lines[at + 1], rotated, archive);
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

// Bytes that deflate cannot shrink.
std::string incompressible(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST_F(StartupSweepTest, FailureEndsTheSweepAndKeepsEarlierArchives) {
  write_file(dir / "t_1.log", "one");
  write_file(dir / "t_2.log", incompressible(64 * 1024));
  write_file(dir / "t_3.log", "three");
  // An archive larger than the file-size limit fails with EFBIG once SIGXFSZ is ignored
  // (setrlimit(2), RLIMIT_FSIZE).
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto ec = sweep("t.log");
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(ec, std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(tar_entry_data(gunzip(dir / "t_1.log.tar.gz")), "one");
  EXPECT_EQ(read_file(dir / "t_2.log"), incompressible(64 * 1024));
  EXPECT_FALSE(fs::exists(dir / "t_2.log.tar.gz"));
  EXPECT_TRUE(fs::exists(dir / "t_3.log"));
  EXPECT_FALSE(fs::exists(dir / "t_3.log.tar.gz"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);  // no temporary stays
}

// Names planted in the log directory, by another user or as links, never lead the sweep outside
// it and never stop it: when the rotated name or the archive name of an index holds anything but
// a regular file of this user with a single link, that name is named once and both are left alone,
// and the sweep goes on past the index, which stays taken. A planted name beside the archive's,
// where an older version wrote its temporary, does not matter.
TEST_F(StartupSweepTest, LeavesEverythingButItsOwnFilesAloneAndGoesOnPastThem) {
  TempDir outside;
  write_file(outside / "secret", "secret");
  const struct {
    const char* what;
    std::function<void(const fs::path& rotated, const fs::path& archive)> plant;
    const char* refused;  // the name that is left alone ("rotated" or "archive"), and why; empty when packed
    const char* why = "";
    bool needs_root = false;
  } rows[] = {
      {"link", [&](const auto& r, const auto&) { fs::create_symlink(outside / "secret", r); }, "rotated",
       " is a symbolic link, not a regular file; left alone"},
      {"FIFO", [](const auto& r, const auto&) { ASSERT_EQ(::mkfifo(r.c_str(), 0644), 0); }, "rotated",
       " is a FIFO, not a regular file; left alone"},
      {"directory", [](const auto& r, const auto&) { fs::create_directory(r); }, "rotated",
       " is a directory, not a regular file; left alone"},
      {"hard link", [&](const auto& r, const auto&) { fs::create_hard_link(outside / "secret", r); }, "rotated",
       " has 2 links; left alone"},
      {"another user's file",
       [](const auto& r, const auto&) {
         write_file(r, "--2024-03-05--09:07:02.041--INFO forged\n");
         ASSERT_TRUE(give_away(r));
       },
       "rotated", " belongs to another user (uid 65534); left alone", true},
      {"own file, archive a link",
       [&](const auto& r, const auto& a) {
         write_file(r, "kept\n");
         fs::create_symlink(outside / "secret", a);
       },
       "archive", " is a symbolic link, not a regular file; left alone"},
      {"own file, archive another user's",
       [](const auto& r, const auto& a) {
         write_file(r, "kept\n");
         write_file(a, "theirs");
         ASSERT_TRUE(give_away(a));
       },
       "archive", " belongs to another user (uid 65534); left alone", true},
      {"own file, a directory under the old temporary name",
       [](const auto& r, const auto& a) {
         write_file(r, "packed\n");
         fs::create_directory(a.string() + ".tmp");
       },
       ""},
  };
  std::vector<std::string> expected;
  std::set<std::string> packed;
  int index = 0, skipped = 0;
  for (const auto& row : rows) {
    if (row.needs_root && !may_plant_as_other_user()) {
      ++skipped;
      continue;
    }
    const std::string stem = "t_" + std::to_string(++index) + ".log";
    row.plant(dir / stem, dir / (stem + ".tar.gz"));
    if (*row.refused == '\0') {
      packed.insert(stem);
      expected.push_back(stem);
    } else {
      expected.push_back("log file " + (dir / (stem + (*row.refused == 'a' ? ".tar.gz" : ""))).string() + row.why);
    }
  }
  const auto before = snapshot(dir.path());
  ASSERT_FALSE(sweep("t.log"));

  const auto lines = lines_of(output);
  std::size_t at = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    if (packed.count(expected[i])) {
      EXPECT_TRUE(announced_at(lines, at, "t", static_cast<int>(i + 1))) << output;
      at += 2;
    } else {
      ASSERT_LT(at, lines.size()) << output;
      EXPECT_EQ(lines[at++], expected[i]);
    }
  }
  EXPECT_EQ(at, lines.size()) << output;

  // The packed files went into their archives; everything else is as it was.
  auto after = snapshot(dir.path());
  for (const auto& stem : packed) {
    EXPECT_EQ(tar_entry_data(gunzip(dir / (stem + ".tar.gz"))), "packed\n");
    EXPECT_EQ(after.erase(stem + ".tar.gz"), 1u);
  }
  auto kept = before;
  for (const auto& stem : packed) kept.erase(stem);
  EXPECT_EQ(after, kept);
  EXPECT_EQ(read_file(outside / "secret"), "secret");
  if (skipped) GTEST_SKIP() << planting_needs_root << " (" << skipped << " cases skipped)";
}

}  // namespace
}  // namespace qzlib::logger
