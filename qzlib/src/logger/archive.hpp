// Packing one rotated log file into a tar.gz archive.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

namespace qzlib::logger {

class LogDirectory;

// An entry that packing found to be no file of its own (require_own) and left alone: its name in
// the directory and what is there.
struct LeftAlone {
  std::string entry;
  struct stat info {};
};

// Writes the archive `dst` as one gzip member at deflate `level` holding a GNU tar archive with one
// entry: the file `src` under its bare file name, with its modification time and mode 644 (444
// when the owner may not write it). Both names are in `directory` and no link is followed. The
// archive is written to a file that nobody else can have opened or named (unnamed until it is
// complete, or created exclusively under a random name where the file system cannot make unnamed
// files) and then takes the name `dst`, replacing only an own file there (an archive of an earlier
// run that ended before it removed `src`); it is readable by the owner, and by group and others where they may read `src`.
// `src` is never changed. On failure `dst` is unchanged and no temporary stays. A source without a
// file name ("dir/..") fails with errc::invalid_source_path. When `src` or `dst` is taken by
// anything but an own file, the error is that of require_own and `left_alone`, when given, names
// the entry.
std::error_code compress_log_file(const LogDirectory& directory, const std::string& src, const std::string& dst,
                                  int level, LeftAlone* left_alone = nullptr);

// The first of `src` and `dst` that holds anything but an own file (require_own), if any; packing
// then leaves both alone. A name that does not exist is no obstacle.
std::optional<LeftAlone> refused_pair(const LogDirectory& directory, const std::string& src, const std::string& dst);

}  // namespace qzlib::logger
