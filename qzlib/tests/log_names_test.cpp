/*
 * Checks the names LogNames derives from a base path, and the index it picks as the next free one.
 * Naming is compared as plain strings; the index is looked up in a temporary directory through an
 * open LogDirectory, where a rotated file or an archive alone is enough to take a number.
 */
#include "logger/log_names.hpp"

#include <gtest/gtest.h>

#include "logger/log_directory.hpp"
#include "support/logger_tests.hpp"

namespace qzlib::logger {
namespace {

using namespace qz::test;

// Only suffixes at the end go: "a.log.log" becomes "a" while "a.log.txt" stays whole, and
// "d.log/.log" leaves an empty stem without touching its directory. In the invalid UTF-8 row the
// lone FF and the cut-off E2 82 each become one U+FFFD.
TEST(LogNames, StemDropsEveryTrailingLog) {
  const struct {
    const char* base;
    const char* rotated;
    const char* archive;
    const char* rotated_entry;  // the archive's entry is always this + ".tar.gz"
  } cases[] = {
      {"log/qz_tls_client.log", "log/qz_tls_client_1.log", "log/qz_tls_client_1.log.tar.gz", "qz_tls_client_1.log"},
      {"x.txt", "x.txt_1.log", "x.txt_1.log.tar.gz", "x.txt_1.log"},
      {"a.log.log", "a_1.log", "a_1.log.tar.gz", "a_1.log"},
      {"a.log.txt", "a.log.txt_1.log", "a.log.txt_1.log.tar.gz", "a.log.txt_1.log"},
      {"d.log/.log", "d.log/_1.log", "d.log/_1.log.tar.gz", "_1.log"},
      {"bad\xFF\xE2\x82.log", "bad\xEF\xBF\xBD\xEF\xBF\xBD_1.log", "bad\xEF\xBF\xBD\xEF\xBF\xBD_1.log.tar.gz",
       "bad\xEF\xBF\xBD\xEF\xBF\xBD_1.log"},
  };
  for (const auto& c : cases) {
    const LogNames names{std::filesystem::path(c.base)};
    EXPECT_EQ(names.rotated(1), c.rotated);
    EXPECT_EQ(names.archive(1), c.archive);
    EXPECT_EQ(names.rotated_entry(1), c.rotated_entry);
    EXPECT_EQ(names.archive_entry(1), std::string(c.rotated_entry) + ".tar.gz");
  }
  // The current file's entry keeps its bytes as they are.
  EXPECT_EQ(LogNames(std::filesystem::path("log/bad\xFF.log")).base_entry(), "bad\xFF.log");
  EXPECT_EQ(LogNames(std::filesystem::path("t.log")).rotated(10), "t_10.log");
}

TEST(LogNames, FreeIndexSkipsEveryTakenIndex) {
  const struct {
    std::vector<std::string> present;
    std::uint64_t index;
  } cases[] = {
      {{}, 1},
      {{"t_1.log.tar.gz", "t_2.log.tar.gz"}, 3},
      {{"t_1.log.tar.gz", "t_3.log.tar.gz"}, 2},
      {{"t_1.log"}, 2},
      {{"t_1.log", "t_1.log.tar.gz", "t_2.log"}, 3},
      {{"t_1.log", "t_2.log.tar.gz"}, 3},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.present) write_file(dir / name, "");
    LogDirectory directory;
    ASSERT_FALSE(LogDirectory::open(dir.path(), directory));
    EXPECT_EQ(LogNames(dir / "t.log").free_index(directory), c.index);
    // A dangling link takes its name as well.
    std::filesystem::create_symlink(dir / "missing", dir / ("t_" + std::to_string(c.index) + ".log"));
    // Greater, not exactly one more: with archives 1 and 3 the link takes 2 and the next free
    // index is 4.
    EXPECT_GT(LogNames(dir / "t.log").free_index(directory), c.index);
  }
}

}  // namespace
}  // namespace qzlib::logger
