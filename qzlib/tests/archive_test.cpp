/*
 * Packs small files through compress_log_file and checks the gzip and tar bytes, the mode of the
 * archive, and what happens when a name holds something other than an own file. The fixture ties
 * these together: `source` writes an input with a fixed time, `pack` turns it into out.tar.gz, and
 * `field` cuts raw bytes out of the unpacked tar. One test has the system's gzip and tar unpack
 * the result, which covers what the byte comparisons leave open. The last two tests plant links,
 * directories and other users' files, and check that nothing outside the directory changes and no
 * temporary stays behind.
 */
#include "logger/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>
#include <qzlib/logger.hpp>

#include "logger/log_directory.hpp"
#include "support/logger_tests.hpp"

namespace qzlib::logger {
namespace {

using namespace qz::test;

// Names are entries of the test's directory.
class ArchiveTest : public ::testing::Test {
 protected:
  // A std::error_code is false on success, so EXPECT_FALSE here and below means that the call
  // worked.
  ArchiveTest() { EXPECT_FALSE(LogDirectory::open(dir.path(), directory)); }

  // A source file with a known modification time (2023-11-14 22:13:20 UTC).
  std::string source(const std::string& name, const std::string& content) {
    const auto path = dir / name;
    write_file(path, content);
    // The first entry is the access time, the second the modification time. A fixed value makes
    // the mtime field of the tar header predictable.
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return name;
  }
  // Packs `src` into out.tar.gz and gives the archive's path.
  std::string pack(const std::string& src, int level = 9) {
    // The ASSERT macros return without a value and do not compile in a function that returns a
    // string, so a failure is recorded here and the test goes on.
    EXPECT_FALSE(compress_log_file(directory, src, "out.tar.gz", level));
    return (dir / "out.tar.gz").string();
  }
  // Returns raw bytes, NULs included. `substr` throws when the offset lies beyond the end, so a
  // tar that is too short does not pass unnoticed.
  static std::string field(const std::string& tar, std::size_t offset, std::size_t width) {
    return tar.substr(offset, width);
  }

  // Members are destroyed in reverse order, so `directory` is gone before `dir` is.
  TempDir dir;
  LogDirectory directory;
};

TEST_F(ArchiveTest, GzipHeaderCarriesNoNameNoTimeAndUnknownSystem) {
  // RFC 1952, 2.3: ID1 ID2, CM deflate, FLG 0 (no name, comment, extra field or header CRC), MTIME
  // 0, then XFL, which zlib sets from the level, and OS 255. The system's gzip proves the rest
  // (SystemToolsUnpackTheSameBytes).
  const std::string bytes = read_file(pack(source("t_1.log", "line\n")));
  // A gzip member has a 10-byte header and an 8-byte trailer, so fewer than 18 bytes cannot be
  // one. The check also keeps the index 9 below in range.
  ASSERT_GE(bytes.size(), 18u);
  // The length is given because the literal holds NULs, at which a plain C string would end. Byte
  // 8, XFL, is not compared since it depends on the level.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes[9], '\xFF');
}

TEST_F(ArchiveTest, TarHeaderFieldsAreGnuFormat) {
  const std::string tar = gunzip(pack(source("t_1.log", "hello\n")));
  // One header block, one block for the six data bytes, and the two zero blocks that end a tar.
  ASSERT_EQ(tar.size(), 512u + 512u + 1024u);
  EXPECT_EQ(field(tar, 0, 100), "t_1.log" + std::string(93, '\0'));
  EXPECT_EQ(field(tar, 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(field(tar, 108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(tar, 116, 8), std::string("0000000\0", 8));
  // The size is eleven octal digits and a NUL; "hello\n" has 6 bytes.
  EXPECT_EQ(field(tar, 124, 12), std::string("00000000006\0", 12));
  // 1700000000, the time set by `source`, is 14524770400 in octal.
  EXPECT_EQ(field(tar, 136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ(tar[156], '0');
  EXPECT_EQ(field(tar, 157, 100), std::string(100, '\0'));
  EXPECT_EQ(field(tar, 257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(field(tar, 265, 64), std::string(64, '\0'));  // user and group names
  EXPECT_EQ(field(tar, 329, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(tar, 337, 8), std::string("0000000\0", 8));
  // 345 + 167 = 512, so this covers the rest of the header block.
  EXPECT_EQ(field(tar, 345, 167), std::string(167, '\0'));
  // The checksum ends in a NUL and a blank, as GNU tar writes it; its value is proven by the
  // system's tar, which refuses a header whose checksum does not match (SystemToolsUnpackTheSameBytes).
  EXPECT_EQ(field(tar, 154, 2), std::string("\0 ", 2));

  EXPECT_EQ(field(tar, 512, 512), "hello\n" + std::string(506, '\0'));
  EXPECT_EQ(field(tar, 1024, 1024), std::string(1024, '\0'));
}

TEST_F(ArchiveTest, SystemToolsUnpackTheSameBytes) {
  std::string content;
  // Each line has 39 bytes beside its number, and the numbers have 88890 digits in all, so the
  // content is 20000 * 39 + 88890 = 868890 bytes.
  for (int i = 0; i < 20000; ++i) content += "--2024-03-05--09:07:02.041--INFO line " + std::to_string(i) + "\n";
  const struct {
    std::string name;
    // A name of 100 bytes still fits the name field. The one of 154 bytes needs three blocks: the
    // long-name header, the name with its NUL padded to a block, and the real header.
    std::size_t entries;  // header blocks before the data
  } cases[] = {{"t_1.log", 1}, {std::string(100, 'n'), 1}, {std::string(150, 'l') + ".log", 3}, {"empty.log", 1}};
  for (const auto& c : cases) {
    const std::string data = c.name == "empty.log" ? "" : content;
    const std::string archive = pack(source(c.name, data));
    const std::string tar = gunzip(archive);
    // The data is rounded up to whole blocks: 868890 bytes take 1698 blocks, so t_1.log gives 512
    // + 869376 + 1024 = 870912. The empty file gives 512 + 0 + 1024 = 1536.
    EXPECT_EQ(tar.size(), c.entries * 512 + (data.size() + 511) / 512 * 512 + 1024) << c.name;
    EXPECT_EQ(tar_entry_data(tar), data);
    const auto unpacked = dir / "unpacked";
    // tar's -C needs an existing directory. It is made anew for each case, so no file of an
    // earlier case can be read by mistake.
    std::filesystem::create_directory(unpacked);
    EXPECT_EQ(run_command("gzip -t " + archive), 0);
    EXPECT_EQ(run_command("tar -xzf " + archive + " -C " + unpacked.string()), 0);
    EXPECT_EQ(read_file(unpacked / c.name), data) << c.name;
    std::filesystem::remove_all(unpacked);
  }
}

TEST_F(ArchiveTest, ReadOnlySourceGetsMode444) {
  const std::string src = source("t_1.log", "x");
  // This is the mode recorded in the tar entry; the archive file itself gets 0644 for the same
  // source, as the next test shows.
  ASSERT_EQ(chmod((dir / src).c_str(), 0444), 0);
  EXPECT_EQ(field(gunzip(pack(src)), 100, 8), std::string("0000444\0", 8));
}

TEST_F(ArchiveTest, ArchiveIsReadableByWhoeverCouldReadTheSource) {
  const struct {
    // The expected mode is 0600 plus the source's read bits for group and others: 0444 gives 0600
    // | 0044 = 0644, and 0666 loses its write bits.
    mode_t source, archive;
  } cases[] = {{0644, 0644}, {0640, 0640}, {0600, 0600}, {0604, 0604}, {0444, 0644}, {0666, 0644}, {0200, 0600}};
  for (const auto& c : cases) {
    const std::string src = source("t_1.log", "x");
    ASSERT_EQ(chmod((dir / src).c_str(), c.source), 0);
    struct stat info;
    ASSERT_EQ(::stat(pack(src).c_str(), &info), 0);
    // The mask drops the file type from st_mode and keeps the permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, c.archive) << std::oct << c.source;
  }
}

// Names in the directory other than the source, the archive and what a case planted: a temporary
// that stayed behind.
std::vector<std::string> strays(const std::filesystem::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
  }
  return found;
}

// The archive name is replaced only when it holds an own file (a partial archive of a cut-off
// run); anything else there is left alone and named, and the source stays. A planted temporary
// name is never used.
TEST_F(ArchiveTest, OnlyAnOwnArchiveIsReplacedAndNothingPlantedIsTouched) {
  // Holds the targets of the planted links, so that a write through a link would show up here.
  TempDir outside;
  write_file(outside / "target", "outside");
  // An empty `error` means that the archive must be made; with any other, the planted entry must
  // stay as it is.
  const struct {
    const char* what;
    std::function<void()> plant;
    std::error_code error;
    bool needs_root = false;
  } cases[] = {
      {"partial archive", [&] { write_file(dir / "out.tar.gz", std::string(100000, 'x')); }, {}},
      {"directory under the old temporary name",
       [&] { std::filesystem::create_directory(dir / "out.tar.gz.tmp"); }, {}},
      {"link to a file outside", [&] { std::filesystem::create_symlink(outside / "target", dir / "out.tar.gz"); },
       {ELOOP, std::system_category()}},
      {"dangling link", [&] { std::filesystem::create_symlink(outside / "new", dir / "out.tar.gz"); },
       {ELOOP, std::system_category()}},
      {"directory", [&] { std::filesystem::create_directory(dir / "out.tar.gz"); }, {EISDIR, std::system_category()}},
      {"hard link to a file outside", [&] { std::filesystem::create_hard_link(outside / "target", dir / "out.tar.gz"); },
       errc::linked_log_file},
      {"another user's file",
       [&] {
         write_file(dir / "out.tar.gz", "theirs");
         ASSERT_TRUE(give_away(dir / "out.tar.gz"));
       },
       errc::foreign_log_file, true},
  };
  const std::string src = source("t_1.log", "fresh");
  int skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !may_plant_as_other_user()) {
      ++skipped;
      continue;
    }
    // remove_all deletes a link itself and not its target, so clearing up after one case leaves
    // `outside` alone.
    for (const char* name : {"out.tar.gz", "out.tar.gz.tmp"}) std::filesystem::remove_all(dir / name);
    c.plant();
    // symlink_status does not follow links, so a link replaced by a regular file would be noticed.
    const auto before = std::filesystem::symlink_status(dir / "out.tar.gz").type();
    const std::string planted = read_file(dir / "out.tar.gz");
    // New for each case, so a name reported earlier cannot satisfy the check below.
    LeftAlone left;
    EXPECT_EQ(compress_log_file(directory, src, "out.tar.gz", 9, &left), c.error);
    if (!c.error) {
      EXPECT_EQ(tar_entry_data(gunzip(dir / "out.tar.gz")), "fresh");
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "out.tar.gz")));
    } else {
      EXPECT_EQ(left.entry, "out.tar.gz");
      EXPECT_EQ(std::filesystem::symlink_status(dir / "out.tar.gz").type(), before);
      EXPECT_EQ(read_file(dir / "out.tar.gz"), planted);
    }
    EXPECT_EQ(read_file(dir / src), "fresh");
    EXPECT_EQ(strays(dir.path(), {src, "out.tar.gz", "out.tar.gz.tmp"}), std::vector<std::string>{});
    EXPECT_EQ(read_file(outside / "target"), "outside");
    // Opening the dangling link for creation would have made this file.
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  }
  if (skipped) GTEST_SKIP() << planting_needs_root << " (" << skipped << " case skipped)";
}

TEST_F(ArchiveTest, Failures) {
  TempDir outside;
  write_file(outside / "secret", "secret");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(outside / "secret", dir / "link.log");
  std::filesystem::create_hard_link(outside / "secret", dir / "linked.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0644), 0);
  write_file(dir / "foreign.log", "theirs");
  // give_away is not tried without the needed rights, and the case is then left out.
  const bool planted_foreign = may_plant_as_other_user() && give_away(dir / "foreign.log");
  const struct {
    std::string src;
    std::error_code error;
  } cases[] = {
      {"/", errc::invalid_source_path},
      {"sub/..", errc::invalid_source_path},
      {"missing.log", {ENOENT, std::system_category()}},
      {"sub", {EISDIR, std::system_category()}},
      {"link.log", {ELOOP, std::system_category()}},
      {"linked.log", errc::linked_log_file},
      {"fifo.log", errc::not_regular_file},  // without waiting for a writer
      {"foreign.log", planted_foreign ? std::error_code(errc::foreign_log_file) : std::error_code()},
  };
  const std::vector<std::string> planted = {"sub", "link.log", "linked.log", "fifo.log", "foreign.log"};
  for (const auto& c : cases) {
    if (c.src == "foreign.log" && !planted_foreign) continue;
    LeftAlone left;
    EXPECT_EQ(compress_log_file(directory, c.src, "out.tar.gz", 9, &left), c.error) << c.src;
    // Just the errors that mean "left alone" are expected to name the entry.
    if (is_left_alone(c.error)) {
      EXPECT_EQ(left.entry, c.src);
    }
    // out.tar.gz is not among the known names, so an archive made in spite of the error also
    // counts as a stray.
    EXPECT_EQ(strays(dir.path(), planted), std::vector<std::string>{}) << c.src;
  }
  EXPECT_EQ(read_file(outside / "secret"), "secret");
  EXPECT_EQ(make_error_code(errc::invalid_source_path).message(), "Invalid source path");
  // Comes after the loop because it adds t_1.log, which `strays` would report.
  EXPECT_EQ(compress_log_file(directory, source("t_1.log", "x"), "no/out.tar.gz", 9),
            std::error_code(ENOENT, std::system_category()));
  if (!planted_foreign) GTEST_SKIP() << planting_needs_root << " (the case of another user's source skipped)";
}

}  // namespace
}  // namespace qzlib::logger
