#include "logger/rotating_file_writer.hpp"

#include <gtest/gtest.h>

#include <qzlib/logger.hpp>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace qzlib::logger {
namespace {

using qzlib::testing::read_file;
using qzlib::testing::TempDir;
using qzlib::testing::write_file;

// A writer on dir/t.log whose archiving only records the pairs it was given.
class RotatingFileWriterTest : public ::testing::Test {
 protected:
  RotatingFileWriter make(std::uint64_t max_size, const std::string& existing = "") {
    write_file(base(), existing);
    FileHandle file;
    EXPECT_FALSE(open_append(base(), file));
    return RotatingFileWriter(base(), max_size, std::move(file), existing.size(),
                              [this](const std::string& rotated, const std::string& archive) {
                                started.emplace_back(rotated, archive);
                                return start_result;
                              });
  }
  std::filesystem::path base() const { return dir / "t.log"; }
  std::string rotated(int n) const { return (dir / ("t_" + std::to_string(n) + ".log")).string(); }
  std::string archive(int n) const { return rotated(n) + ".tar.gz"; }
  void write(RotatingFileWriter& writer, std::string_view bytes) { ASSERT_FALSE(writer.write_all(bytes)); }

  TempDir dir;
  std::vector<std::pair<std::string, std::string>> started;
  std::error_code start_result;
};

TEST_F(RotatingFileWriterTest, ExactlyMaxSizeStaysAndTheNextByteRotates) {
  auto writer = make(10, "123");
  write(writer, "4567");
  write(writer, "890");
  EXPECT_EQ(writer.size(), 10u);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(read_file(base()), "1234567890");

  write(writer, "x");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], std::make_pair(rotated(1), archive(1)));
  EXPECT_EQ(read_file(rotated(1)), "1234567890");
  EXPECT_EQ(read_file(base()), "x");
  EXPECT_EQ(writer.size(), 1u);
}

TEST_F(RotatingFileWriterTest, SingleWriteLongerThanMaxGoesWholeIntoTheNewFile) {
  auto writer = make(4, "ab");
  write(writer, "abcdefgh");
  EXPECT_EQ(read_file(rotated(1)), "ab");
  EXPECT_EQ(read_file(base()), "abcdefgh");
  EXPECT_EQ(writer.size(), 8u);
  write(writer, "z");
  EXPECT_EQ(read_file(rotated(2)), "abcdefgh");
  EXPECT_EQ(read_file(base()), "z");
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(RotatingFileWriterTest, ExistingFileOverMaxRotatesAtTheFirstWrite) {
  auto writer = make(10, std::string(20, 'o'));
  write(writer, "a");
  EXPECT_EQ(read_file(rotated(1)), std::string(20, 'o'));
  EXPECT_EQ(read_file(base()), "a");
}

TEST_F(RotatingFileWriterTest, SingleWriteReportsBytesTaken) {
  auto writer = make(5);
  std::size_t taken = 0;
  ASSERT_FALSE(writer.write("abc", taken));
  EXPECT_EQ(taken, 3u);
  ASSERT_FALSE(writer.write("def", taken));
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(read_file(rotated(1)), "abc");
  EXPECT_EQ(read_file(base()), "def");
}

TEST_F(RotatingFileWriterTest, RotationUsesTheFirstFreeIndex) {
  write_file(archive(1), "");
  write_file(archive(3), "");
  auto writer = make(1, "old");
  write(writer, "new");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, rotated(2));
  EXPECT_EQ(read_file(rotated(2)), "old");
}

TEST_F(RotatingFileWriterTest, ArchivingThatCannotStartLeavesTheRotatedFile) {
  start_result = {EAGAIN, std::system_category()};
  auto writer = make(3, "abc");
  write(writer, "def");
  EXPECT_EQ(read_file(rotated(1)), "abc");
  EXPECT_EQ(read_file(base()), "def");
  write(writer, "ghi");
  EXPECT_EQ(read_file(rotated(2)), "def");
}

TEST_F(RotatingFileWriterTest, FailedReopenKeepsTheRotatedHandleAndSize) {
  write_file(base(), "abc");
  FileHandle file;
  ASSERT_FALSE(open_append(base(), file));
  // Archiving starts between the rename and the re-opening: a dangling symbolic link put at the
  // base path there makes the re-opening fail.
  RotatingFileWriter writer(base(), 3, std::move(file), 3, [this](const std::string&, const std::string&) {
    std::filesystem::create_symlink(dir / "missing" / "t.log", base());
    return std::error_code{};
  });
  EXPECT_EQ(writer.write_all("def"), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(writer.size(), 3u);
  EXPECT_EQ(read_file(rotated(1)), "abc");

  // With the base path gone, each later write retries the rotation and fails at the rename.
  std::filesystem::remove(base());
  EXPECT_EQ(writer.write_all("ghi"), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(read_file(rotated(1)), "abc");
  EXPECT_FALSE(std::filesystem::exists(rotated(2)));
}

TEST_F(RotatingFileWriterTest, WriteToAFullDeviceFails) {
  FileHandle full;
  ASSERT_FALSE(open_append("/dev/full", full));
  RotatingFileWriter writer("/dev/full", 100, std::move(full), 0);
  EXPECT_EQ(writer.write_all("line\n"), std::error_code(ENOSPC, std::system_category()));
  EXPECT_EQ(writer.size(), 0u);
}

}  // namespace
}  // namespace qzlib::logger
