#include "logger/log_names.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qzlib::logger {
namespace {

using qzlib::testing::TempDir;
using qzlib::testing::write_file;

TEST(LogNames, StemDropsEveryTrailingLog) {
  const struct {
    const char* base;
    const char* rotated;
    const char* archive;
  } cases[] = {
      {"log/qz_tls_client.log", "log/qz_tls_client_1.log", "log/qz_tls_client_1.log.tar.gz"},
      {"x.txt", "x.txt_1.log", "x.txt_1.log.tar.gz"},
      {"a.log.log", "a_1.log", "a_1.log.tar.gz"},
      {"a.log.txt", "a.log.txt_1.log", "a.log.txt_1.log.tar.gz"},
      {"bad\xFF\xE2\x82.log", "bad\xEF\xBF\xBD\xEF\xBF\xBD_1.log", "bad\xEF\xBF\xBD\xEF\xBF\xBD_1.log.tar.gz"},
  };
  for (const auto& c : cases) {
    const LogNames names{std::filesystem::path(c.base)};
    EXPECT_EQ(names.rotated(1), c.rotated);
    EXPECT_EQ(names.archive(1), c.archive);
  }
  EXPECT_EQ(LogNames(std::filesystem::path("t.log")).rotated(10), "t_10.log");
}

TEST(LogNames, LossyTextKeepsValidUtf8) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte on its own
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // cut-off sequence: one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_text(std::filesystem::path(c.bytes)), c.text);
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
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.present) write_file(dir / name, "");
    EXPECT_EQ(LogNames(dir / "t.log").free_index(), c.index);
  }
}

}  // namespace
}  // namespace qzlib::logger
