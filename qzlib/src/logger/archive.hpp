// Packing one rotated log file into a tar.gz archive.
#pragma once

#include <string>
#include <system_error>

namespace qzlib::logger {

// Writes `dst` (created or truncated) as one gzip member at deflate `level` holding a GNU tar
// archive with one entry: the file `src` under its bare file name, with its modification time and
// mode 644 (444 when the owner may not write it). `src` is never changed; on failure `dst` may be
// left partly written. A source without a file name ("/", "dir/..") fails with
// errc::invalid_source_path; a directory is not packed and fails with EISDIR.
std::error_code compress_log_file(const std::string& src, const std::string& dst, int level);

}  // namespace qzlib::logger
