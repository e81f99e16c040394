// Packing one rotated log file into a tar.gz archive.
#pragma once

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace qzlib::logger {

class LogDirectory;

// Writes the archive `dst` as one gzip member at deflate `level` holding a GNU tar archive with one
// entry: the file `src` under its bare file name, with its modification time and mode 644 (444
// when the owner may not write it). Both names are in `directory` and no link is followed. The
// archive is written to the new file dst + ".tmp" (a stale one of that name is removed first) and
// renamed to `dst` only when complete, replacing whatever was there; it is readable by the owner,
// and by group and others where they may read `src`. `src` is never changed. On failure `dst` is
// unchanged and no temporary stays. A source without a file name ("dir/..") fails with
// errc::invalid_source_path; a link fails with ELOOP, a directory with EISDIR, anything else but a
// regular file with errc::not_regular_file.
std::error_code compress_log_file(const LogDirectory& directory, const std::string& src, const std::string& dst,
                                  int level);

// The message for a log name that is not a regular file and is therefore left alone:
// "log file {name} is a symbolic link, not a regular file; left alone".
std::string left_alone_message(const std::string& name, mode_t mode);

}  // namespace qzlib::logger
