#include "logger/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <qzlib/logger.hpp>

#include "logger/log_directory.hpp"
#include "test_support.hpp"

namespace qzlib::logger {
namespace {

using namespace qzlib::testing;

// Names are entries of the test's directory.
class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() { EXPECT_FALSE(LogDirectory::open(dir.path(), directory)); }

  // A source file with a known modification time (2023-11-14 22:13:20 UTC).
  std::string source(const std::string& name, const std::string& content) {
    const auto path = dir / name;
    write_file(path, content);
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return name;
  }
  // Packs `src` into out.tar.gz and gives the archive's path.
  std::string pack(const std::string& src, int level = 9) {
    EXPECT_FALSE(compress_log_file(directory, src, "out.tar.gz", level));
    return (dir / "out.tar.gz").string();
  }
  static std::string field(const std::string& tar, std::size_t offset, std::size_t width) {
    return tar.substr(offset, width);
  }

  TempDir dir;
  LogDirectory directory;
};

TEST_F(ArchiveTest, GzipHeaderCarriesNoNameNoTimeAndUnknownSystem) {
  // RFC 1952, 2.3: ID1 ID2, CM deflate, FLG 0 (no name, comment, extra field or header CRC), MTIME
  // 0, then XFL, which zlib sets from the level, and OS 255. The system's gzip proves the rest
  // (SystemToolsUnpackTheSameBytes).
  const std::string bytes = read_file(pack(source("t_1.log", "line\n")));
  ASSERT_GE(bytes.size(), 18u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes[9], '\xFF');
}

TEST_F(ArchiveTest, TarHeaderFieldsAreGnuFormat) {
  const std::string tar = gunzip(pack(source("t_1.log", "hello\n")));
  ASSERT_EQ(tar.size(), 512u + 512u + 1024u);
  EXPECT_EQ(field(tar, 0, 100), "t_1.log" + std::string(93, '\0'));
  EXPECT_EQ(field(tar, 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(field(tar, 108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(tar, 116, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(tar, 124, 12), std::string("00000000006\0", 12));
  EXPECT_EQ(field(tar, 136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ(tar[156], '0');
  EXPECT_EQ(field(tar, 157, 100), std::string(100, '\0'));
  EXPECT_EQ(field(tar, 257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(field(tar, 265, 64), std::string(64, '\0'));  // user and group names
  EXPECT_EQ(field(tar, 329, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(tar, 337, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(tar, 345, 167), std::string(167, '\0'));
  // The checksum ends in a NUL and a blank, as GNU tar writes it; its value is proven by the
  // system's tar, which refuses a header whose checksum does not match (SystemToolsUnpackTheSameBytes).
  EXPECT_EQ(field(tar, 154, 2), std::string("\0 ", 2));

  EXPECT_EQ(field(tar, 512, 512), "hello\n" + std::string(506, '\0'));
  EXPECT_EQ(field(tar, 1024, 1024), std::string(1024, '\0'));
}

TEST_F(ArchiveTest, SystemToolsUnpackTheSameBytes) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "--2024-03-05--09:07:02.041--INFO line " + std::to_string(i) + "\n";
  const struct {
    std::string name;
    std::size_t entries;  // header blocks before the data
  } cases[] = {{"t_1.log", 1}, {std::string(100, 'n'), 1}, {std::string(150, 'l') + ".log", 3}, {"empty.log", 1}};
  for (const auto& c : cases) {
    const std::string data = c.name == "empty.log" ? "" : content;
    const std::string archive = pack(source(c.name, data));
    const std::string tar = gunzip(archive);
    EXPECT_EQ(tar.size(), c.entries * 512 + (data.size() + 511) / 512 * 512 + 1024) << c.name;
    EXPECT_EQ(tar_entry_data(tar), data);
    const auto unpacked = dir / "unpacked";
    std::filesystem::create_directory(unpacked);
    EXPECT_EQ(run_command("gzip -t " + archive), 0);
    EXPECT_EQ(run_command("tar -xzf " + archive + " -C " + unpacked.string()), 0);
    EXPECT_EQ(read_file(unpacked / c.name), data) << c.name;
    std::filesystem::remove_all(unpacked);
  }
}

TEST_F(ArchiveTest, ReadOnlySourceGetsMode444) {
  const std::string src = source("t_1.log", "x");
  ASSERT_EQ(chmod((dir / src).c_str(), 0444), 0);
  EXPECT_EQ(field(gunzip(pack(src)), 100, 8), std::string("0000444\0", 8));
}

TEST_F(ArchiveTest, ArchiveIsReadableByWhoeverCouldReadTheSource) {
  const struct {
    mode_t source, archive;
  } cases[] = {{0644, 0644}, {0640, 0640}, {0600, 0600}, {0604, 0604}, {0444, 0644}, {0666, 0644}, {0200, 0600}};
  for (const auto& c : cases) {
    const std::string src = source("t_1.log", "x");
    ASSERT_EQ(chmod((dir / src).c_str(), c.source), 0);
    struct stat info;
    ASSERT_EQ(::stat(pack(src).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.archive) << std::oct << c.source;
  }
}

// The destination and the temporary name may be taken by anything that is no directory: a stale
// temporary of a cut-off run, a partial archive, or links to files outside, whose targets stay
// untouched.
TEST_F(ArchiveTest, ExistingDestinationAndTemporaryAreReplacedWithoutFollowingLinks) {
  TempDir outside;
  write_file(outside / "target", "outside");
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"partial archive and stale temporary",
       [&] {
         write_file(dir / "out.tar.gz", std::string(100000, 'x'));
         write_file(dir / "out.tar.gz.tmp", std::string(100000, 'y'));
       }},
      {"links to a file outside",
       [&] {
         std::filesystem::create_symlink(outside / "target", dir / "out.tar.gz");
         std::filesystem::create_symlink(outside / "target", dir / "out.tar.gz.tmp");
       }},
      {"dangling links",
       [&] {
         std::filesystem::create_symlink(outside / "new", dir / "out.tar.gz");
         std::filesystem::create_symlink(outside / "new", dir / "out.tar.gz.tmp");
       }},
  };
  const std::string src = source("t_1.log", "fresh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "out.tar.gz");
    c.plant();
    EXPECT_EQ(tar_entry_data(gunzip(pack(src))), "fresh");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "out.tar.gz")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "out.tar.gz.tmp")));
    EXPECT_EQ(read_file(outside / "target"), "outside");
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  }
}

TEST_F(ArchiveTest, Failures) {
  TempDir outside;
  write_file(outside / "secret", "secret");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(outside / "secret", dir / "link.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0644), 0);
  const struct {
    std::string src;
    std::error_code error;
  } cases[] = {
      {"/", errc::invalid_source_path},
      {"sub/..", errc::invalid_source_path},
      {"missing.log", {ENOENT, std::system_category()}},
      {"sub", {EISDIR, std::system_category()}},
      {"link.log", {ELOOP, std::system_category()}},
      {"fifo.log", errc::not_regular_file},  // without waiting for a writer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compress_log_file(directory, c.src, "out.tar.gz", 9), c.error) << c.src;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.tar.gz")) << c.src;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.tar.gz.tmp")) << c.src;
  }
  EXPECT_EQ(make_error_code(errc::invalid_source_path).message(), "Invalid source path");
  EXPECT_EQ(compress_log_file(directory, source("t_1.log", "x"), "no/out.tar.gz", 9),
            std::error_code(ENOENT, std::system_category()));

  // The temporary name held by a directory: the archive cannot be made, and the destination and
  // the source stay as they were.
  std::filesystem::create_directory(dir / "out.tar.gz.tmp");
  write_file(dir / "out.tar.gz", "earlier");
  EXPECT_EQ(compress_log_file(directory, "t_1.log", "out.tar.gz", 9), std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(read_file(dir / "out.tar.gz"), "earlier");
  EXPECT_EQ(read_file(dir / "t_1.log"), "x");
}

}  // namespace
}  // namespace qzlib::logger
