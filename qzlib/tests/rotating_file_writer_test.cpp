#include "logger/rotating_file_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <qzlib/logger.hpp>
#include <utility>
#include <vector>

#include "support/logger_tests.hpp"

namespace qzlib::logger {
namespace {

using namespace qz::test;

// A writer on dir/t.log whose archiving only records the pairs it was given.
class RotatingFileWriterTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because googletest's fatal assertions cannot be used in a
  // constructor.
  RotatingFileWriterTest() { EXPECT_FALSE(LogDirectory::open(dir.path(), directory)); }

  // Puts `existing` into t.log first, so the size reported on opening becomes the writer's
  // starting count. The callback captures the fixture and reads its fields when called, so a test
  // may set start_result or the hook after the writer is made. The writer must not outlive the
  // fixture.
  RotatingFileWriter make(std::uint64_t max_size, const std::string& existing = "") {
    write_file(base(), existing);
    FileHandle file;
    std::uint64_t size = 0;
    EXPECT_FALSE(directory.open_log_file("t.log", file, size));
    return RotatingFileWriter(directory, base(), max_size, std::move(file), size,
                              [this](const LogDirectory&, const LogNames& names, std::uint64_t index) {
                                started.emplace_back(names.rotated(index), names.archive(index));
                                if (between_rename_and_reopen) between_rename_and_reopen();
                                return start_result;
                              });
  }
  std::filesystem::path base() const { return dir / "t.log"; }
  std::string rotated(int n) const { return (dir / ("t_" + std::to_string(n) + ".log")).string(); }
  std::string archive(int n) const { return rotated(n) + ".tar.gz"; }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void write(RotatingFileWriter& writer, std::string_view bytes) { ASSERT_FALSE(writer.write_all(bytes)); }

  TempDir dir;
  LogDirectory directory;
  std::vector<std::pair<std::string, std::string>> started;
  std::error_code start_result;
  // Archiving starts between the rename and the re-opening of a rotation.
  std::function<void()> between_rename_and_reopen;
};

TEST_F(RotatingFileWriterTest, ExactlyMaxSizeStaysAndTheNextByteRotates) {
  auto writer = make(10, "123");
  write(writer, "4567");
  write(writer, "890");
  EXPECT_EQ(std::filesystem::file_size(base()), 10u);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(read_file(base()), "1234567890");

  write(writer, "x");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], std::make_pair(rotated(1), archive(1)));
  EXPECT_EQ(read_file(rotated(1)), "1234567890");
  EXPECT_EQ(read_file(base()), "x");
}

TEST_F(RotatingFileWriterTest, SingleWriteLongerThanMaxGoesWholeIntoTheNewFile) {
  auto writer = make(4, "ab");
  write(writer, "abcdefgh");
  EXPECT_EQ(read_file(rotated(1)), "ab");
  EXPECT_EQ(read_file(base()), "abcdefgh");
  write(writer, "z");
  EXPECT_EQ(read_file(rotated(2)), "abcdefgh");
  EXPECT_EQ(read_file(base()), "z");
  EXPECT_EQ(started.size(), 2u);
}

// Opening does not rotate; the size taken over from the file counts at the first write, where 20 +
// 1 exceeds 10.
TEST_F(RotatingFileWriterTest, ExistingFileOverMaxRotatesAtTheFirstWrite) {
  auto writer = make(10, std::string(20, 'o'));
  write(writer, "a");
  EXPECT_EQ(read_file(rotated(1)), std::string(20, 'o'));
  EXPECT_EQ(read_file(base()), "a");
}

// Archives 1 and 3 are taken, so the gap at 2 is used rather than the index after the highest.
TEST_F(RotatingFileWriterTest, RotationUsesTheFirstFreeIndex) {
  write_file(archive(1), "");
  write_file(archive(3), "");
  auto writer = make(1, "old");
  write(writer, "new");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, rotated(2));
  EXPECT_EQ(read_file(rotated(2)), "old");
}

// The write() helper requires success, so an error from the callback must not reach the caller of
// write_all. The unpacked t_1.log keeps its index taken, which sends the next rotation to 2.
TEST_F(RotatingFileWriterTest, ArchivingThatCannotStartLeavesTheRotatedFile) {
  start_result = {EAGAIN, std::system_category()};
  auto writer = make(3, "abc");
  write(writer, "def");
  EXPECT_EQ(read_file(rotated(1)), "abc");
  EXPECT_EQ(read_file(base()), "def");
  write(writer, "ghi");
  EXPECT_EQ(read_file(rotated(2)), "def");
}

TEST_F(RotatingFileWriterTest, NameTakenByNoRegularFileIsLeftAloneAndTheWriterKeepsItsFile) {
  TempDir outside;
  const auto secret = outside / "secret";
  write_file(secret, "not for the log");
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
    std::error_code error;
  } cases[] = {
      {"link to a file", [&](const auto& at) { std::filesystem::create_symlink(secret, at); },
       {ELOOP, std::system_category()}},
      {"dangling link", [&](const auto& at) { std::filesystem::create_symlink(outside / "new", at); },
       {ELOOP, std::system_category()}},
      {"FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, errc::not_regular_file},
      {"directory", [](const auto& at) { std::filesystem::create_directory(at); }, {EISDIR, std::system_category()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    ASSERT_FALSE(LogDirectory::open(dir.path(), directory));
    started.clear();
    auto writer = make(3, "abc");
    // Put in place of the base name after the rename, the re-opening refuses it.
    between_rename_and_reopen = [&] { c.plant(base()); };
    EXPECT_EQ(writer.write_all("def"), c.error);
    between_rename_and_reopen = nullptr;
    EXPECT_EQ(read_file(rotated(1)), "abc");

    // Each later write retries the rotation, which leaves the name alone and fails, until the name
    // is gone, and then fails for want of a file to rotate.
    EXPECT_EQ(writer.write_all("ghi"), c.error);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(rotated(2)));
    std::filesystem::remove(base());
    EXPECT_EQ(writer.write_all("ghi"), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(read_file(secret), "not for the log");
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  }
}

// The rotation moves only the file that the writer appends to: another file put under the base
// name (here one of this user's, the only kind the sticky bit lets through) stays where it is.
TEST_F(RotatingFileWriterTest, RotationMovesOnlyTheFileItWritesTo) {
  auto writer = make(3, "abc");
  std::filesystem::remove(base());
  write_file(base(), "put in its place");
  EXPECT_EQ(writer.write_all("def"), errc::foreign_log_file);
  EXPECT_EQ(read_file(base()), "put in its place");
  EXPECT_FALSE(std::filesystem::exists(rotated(1)));
  EXPECT_TRUE(started.empty());
}

// Without a file (the base name held something else at start) every line is taken and dropped.
TEST_F(RotatingFileWriterTest, WriterWithoutAFileTakesEveryLineAndWritesNothing) {
  RotatingFileWriter writer(directory, base(), 3, FileHandle(), 0);
  EXPECT_FALSE(writer.write_all("a line longer than the limit\n"));
  EXPECT_FALSE(std::filesystem::exists(base()));
  EXPECT_FALSE(std::filesystem::exists(rotated(1)));
}

// Bytes that went in before a write failed count towards the limit: the file then rotates at the
// first write that would take what is on disk past it. The file-size limit (setrlimit(2),
// RLIMIT_FSIZE) cuts a write short at the limit and fails the rest with EFBIG, in a child process
// so that the limit and the ignored SIGXFSZ stay there.
TEST_F(RotatingFileWriterTest, BytesOfAFailedWriteCountTowardsTheLimit) {
  const auto child = run_child(dir.path(), [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    auto writer = make(10);
    rlimit limit{8, RLIM_INFINITY};
    CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
    CHILD_CHECK(!writer.write_all("12345"));
    CHILD_CHECK(writer.write_all("67890") == std::error_code(EFBIG, std::system_category()));
    CHILD_CHECK(read_file(base()) == "12345678");
    limit.rlim_cur = RLIM_INFINITY;
    CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
    CHILD_CHECK(!writer.write_all("xy"));
    CHILD_CHECK(started.empty());
    CHILD_CHECK(!writer.write_all("z"));
    CHILD_CHECK(started.size() == 1);
    CHILD_CHECK(read_file(rotated(1)) == "12345678xy");
    CHILD_CHECK(read_file(base()) == "z");
    return 0;
  });
  EXPECT_EQ(child.status, 0) << child.err;
}

TEST_F(RotatingFileWriterTest, WriteToAFullDeviceFails) {
  FileHandle full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  RotatingFileWriter writer(directory, "/dev/full", 100, std::move(full), 0);
  EXPECT_EQ(writer.write_all("line\n"), std::error_code(ENOSPC, std::system_category()));
}

}  // namespace
}  // namespace qzlib::logger
