/*
 * Checks how LogDirectory opens a directory, and a log file inside it, when the name may already
 * be taken by a link, a FIFO or another user's object. Table rows plant at most one object each
 * under a fresh temporary directory, open it and compare the error_code, where a
 * default-constructed one stands for success. After a success the test also creates or writes a
 * file through the handle, and `outside` shows whether a link was followed.
 */
#include "logger/log_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <qzlib/logger.hpp>

#include "support/logger_tests.hpp"

namespace qzlib::logger {
namespace {

using namespace qz::test;
namespace fs = std::filesystem;

mode_t current_umask() {
  // The umask can only be read by setting it, so a second call puts the old value back; until then
  // the whole process runs with 022.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// lstat looks at a link itself, and the mask keeps setuid, setgid and sticky next to the
// permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void make_directory(const fs::path& path, mode_t mode) {
  fs::create_directory(path);
  // The mode a directory is created with is cut by the umask, while chmod sets it exactly, so 0777
  // stays 0777 under a umask of 022.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// What a case puts under the name before the logger opens it, and the error that opening gives.
struct PlantedName {
  const char* what;
  std::function<void(const fs::path&)> setup;
  std::error_code error;
};

TEST(LogDirectory, OpensOnlyADirectoryOfItsOwnThatOthersCannotTamperWith) {
  TempDir outside;
  const PlantedName cases[] = {
      {"missing", [](const fs::path&) {}, {}},
      {"own, mode 0755", [](const fs::path& at) { make_directory(at, 0755); }, {}},
      {"group may write", [](const fs::path& at) { make_directory(at, 0775); }, {}},
      {"everyone may write, sticky", [](const fs::path& at) { make_directory(at, 01777); }, {}},
      {"everyone may write", [](const fs::path& at) { make_directory(at, 0777); }, errc::open_log_directory},
      {"others may write", [](const fs::path& at) { make_directory(at, 0703); }, errc::open_log_directory},
      {"another user's",
       [](const fs::path& at) {
         make_directory(at, 0755);
         ASSERT_EQ(::chown(at.c_str(), other_user(), ::getegid()), 0);
       },
       errc::foreign_log_directory},
      {"link to a directory",
       [&](const fs::path& at) {
         // The target alone would be acceptable, owned by this user with mode 0755, so the ELOOP
         // comes from the link.
         make_directory(outside / "elsewhere", 0755);
         fs::create_symlink(outside / "elsewhere", at);
       },
       {ELOOP, std::system_category()}},
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(outside / "made", at); },
       {ELOOP, std::system_category()}},
      {"regular file", [](const fs::path& at) { write_file(at, "x"); }, {ENOTDIR, std::system_category()}},
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       {ENOTDIR, std::system_category()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "a" / "log";
    fs::create_directory(dir / "a");
    c.setup(path);
    LogDirectory directory;
    EXPECT_EQ(LogDirectory::open(path, directory), c.error);
    if (!c.error) {
      ASSERT_TRUE(fs::is_directory(fs::symlink_status(path)));
      // Proof that the handle is the directory's: a file made through it appears there.
      FileHandle file;
      std::uint64_t size = 1;
      ASSERT_FALSE(directory.open_log_file("x.log", file, size));
      EXPECT_TRUE(fs::is_regular_file(path / "x.log"));
    }
    EXPECT_FALSE(fs::exists(outside / "made"));
    if (fs::exists(outside / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(outside / "elsewhere"));
    }
    // `outside` outlives the rows, so the target goes before the next one; removing a missing path
    // is no error.
    fs::remove_all(outside / "elsewhere");
  }
}

TEST(LogDirectory, MakesAMissingDirectoryAndItsAncestors) {
  TempDir dir;
  LogDirectory directory;
  ASSERT_FALSE(LogDirectory::open(dir / "a" / "b" / "log", directory));
  ASSERT_TRUE(fs::is_directory(dir / "a" / "b" / "log"));
  // 0755 whatever the umask would have allowed beyond it.
  EXPECT_EQ(mode_of(dir / "a" / "b" / "log"), 0755 & ~current_umask());
}

TEST(LogDirectory, OpensTheLogFileOnlyWhenItIsARegularFileOfItsOwn) {
  TempDir outside;
  write_file(outside / "secret", "secret");
  const PlantedName cases[] = {
      {"missing", [](const fs::path&) {}, {}},
      {"existing", [](const fs::path& at) { write_file(at, "abc"); }, {}},
      {"link to a file", [&](const fs::path& at) { fs::create_symlink(outside / "secret", at); },
       {ELOOP, std::system_category()}},
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(outside / "made", at); },
       {ELOOP, std::system_category()}},
      // Without a reader, opening it for writing would block or fail with ENXIO.
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, errc::not_regular_file},
      {"directory", [](const fs::path& at) { fs::create_directory(at); }, {EISDIR, std::system_category()}},
      {"another user's",
       [](const fs::path& at) {
         write_file(at, "theirs");
         ASSERT_EQ(::chown(at.c_str(), other_user(), ::getegid()), 0);
       },
       errc::foreign_log_file},
      // Appending would write into the other file as well.
      {"hard link to another file", [&](const fs::path& at) { fs::create_hard_link(outside / "secret", at); },
       errc::linked_log_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogDirectory directory;
    ASSERT_FALSE(LogDirectory::open(dir.path(), directory));
    c.setup(dir / "t.log");
    // symlink_status counts a dangling link as present. The regular-file test on the next line
    // keeps read_file away from a FIFO, where opening for reading would wait for a writer.
    const bool existed = fs::exists(fs::symlink_status(dir / "t.log"));
    const std::string before = existed && fs::is_regular_file(dir / "t.log") ? read_file(dir / "t.log") : "";
    FileHandle file;
    // No row has 99 bytes, so a size left unset shows up: a missing file must give 0 and "abc"
    // must give 3.
    std::uint64_t size = 99;
    EXPECT_EQ(directory.open_log_file("t.log", file, size), c.error);
    if (!c.error) {
      EXPECT_EQ(size, before.size());
      ASSERT_EQ(::write(file.get(), "d", 1), 1);
      // An append turns "abc" into "abcd"; a write at offset 0 would leave "dbc".
      EXPECT_EQ(read_file(dir / "t.log"), before + "d");
      if (!existed) {
        EXPECT_EQ(mode_of(dir / "t.log"), 0644 & ~current_umask());
      }
    } else {
      EXPECT_FALSE(file);
    }
    // The hard link row shares the inode of `secret`, so a byte appended through it would show
    // here.
    EXPECT_EQ(read_file(outside / "secret"), "secret");
    EXPECT_FALSE(fs::exists(outside / "made"));
  }
}

}  // namespace
}  // namespace qzlib::logger
