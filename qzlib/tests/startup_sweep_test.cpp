#include "logger/startup_sweep.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "test_support.hpp"

namespace qzlib::logger {
namespace {

using qzlib::testing::gunzip;
using qzlib::testing::read_file;
using qzlib::testing::tar_entry_data;
using qzlib::testing::TempDir;
using qzlib::testing::write_file;
namespace fs = std::filesystem;

class StartupSweepTest : public ::testing::Test {
 protected:
  // Runs the sweep on dir/base and returns its result; its messages land in `output`.
  std::error_code sweep(const std::string& base) {
    std::FILE* out = std::tmpfile();
    const auto ec = sweep_leftovers(dir / base, out);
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
    const std::string rotated = (dir / (stem + "_" + std::to_string(index) + ".log")).string();
    const std::string archive = rotated + ".tar.gz";
    const auto lines = qzlib::testing::lines_of(output);
    return output.ends_with('\n') && lines.size() == 2 &&
           lines[0] == "start compressing log file " + rotated + " -> " + archive &&
           qzlib::testing::is_compressed_message(lines[1], rotated, archive);
  }

  TempDir dir;
  std::string output;
};

TEST_F(StartupSweepTest, RewritesPartialArchiveAndDeletesRotatedFile) {
  write_file(dir / "t_1.log", "first run\n");
  write_file(dir / "t_1.log.tar.gz", "\x1F\x8B partial");
  ASSERT_FALSE(sweep("t.log"));
  EXPECT_TRUE(announced("t", 1)) << output;
  EXPECT_FALSE(fs::exists(dir / "t_1.log"));
  EXPECT_EQ(tar_entry_data(gunzip(dir / "t_1.log.tar.gz")), "first run\n");
}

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

TEST_F(StartupSweepTest, FailureEndsTheSweepAndKeepsEarlierArchives) {
  write_file(dir / "t_1.log", "one");
  fs::create_directory(dir / "t_2.log");  // cannot be packed
  write_file(dir / "t_3.log", "three");
  EXPECT_EQ(sweep("t.log"), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(tar_entry_data(gunzip(dir / "t_1.log.tar.gz")), "one");
  EXPECT_TRUE(fs::exists(dir / "t_2.log"));
  EXPECT_TRUE(fs::exists(dir / "t_3.log"));
  EXPECT_FALSE(fs::exists(dir / "t_3.log.tar.gz"));
}

}  // namespace
}  // namespace qzlib::logger
