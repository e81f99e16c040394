#include "logger/rotating_file_writer.hpp"

#include <sys/stat.h>

#include <qzlib/logger_errc.hpp>

namespace qzlib::logger {

RotatingFileWriter::RotatingFileWriter(LogDirectory directory, const std::filesystem::path& base,
                                       std::uint64_t max_size, FileHandle file, std::uint64_t size,
                                       StartArchiving start)
    : directory_(std::move(directory)),
      names_(base),
      max_size_(max_size),
      file_(std::move(file)),
      size_(size),
      start_(std::move(start)) {}

std::error_code RotatingFileWriter::make_room(std::size_t length) {
  // size + length > max_size, written so that it cannot overflow.
  if (size_ > max_size_ || length > max_size_ - size_) return rotate();
  return {};
}

std::error_code RotatingFileWriter::rotate() {
  // Only the file this writer appends to is moved away, and only while it is an own file (see
  // require_own): whatever else is found under the base name stays where it is, and the write
  // fails (ENOENT when the name is gone).
  const std::string& base = names_.base_entry();
  struct stat named, open;
  if (auto ec = directory_.status(base, named)) return ec;
  if (auto ec = require_own(named)) return ec;
  if (::fstat(file_.get(), &open) != 0) return last_error();
  if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) return errc::foreign_log_file;
  // A rotated name that is taken in the meantime is never replaced: the search goes on to the next
  // free index. The open handle keeps referring to the renamed file (rename(2)).
  std::uint64_t index = 0;
  std::error_code renamed;
  for (int attempt = 0; attempt < 8; ++attempt) {
    index = names_.free_index(directory_);
    renamed = directory_.rename(base, names_.rotated_entry(index), false);
    if (renamed != std::error_code(EEXIST, std::system_category())) break;
  }
  if (renamed) return renamed;
  // The archiving thread flushes the full file to the device before it packs it, so that no
  // logging thread waits for the device here. When no thread can be started the rotated file
  // simply stays; the next start-up sweep packs it.
  (void)start_(directory_, names_, index);
  FileHandle fresh;
  std::uint64_t fresh_size = 0;
  // On failure the writer keeps the handle of the rotated file and its size: later writes try the
  // rotation again, and fail for as long as the base name is missing or not an own file.
  if (auto ec = directory_.open_log_file(base, fresh, fresh_size)) return ec;
  file_ = std::move(fresh);
  size_ = 0;
  return {};
}

std::error_code RotatingFileWriter::write_all(std::string_view bytes) {
  if (!file_) return {};
  if (auto ec = make_room(bytes.size())) return ec;
  // Bytes that went in before a failure count towards the size all the same.
  std::size_t written = 0;
  const auto ec = logger::write_all(file_.get(), bytes, written);
  size_ += written;
  return ec;
}

}  // namespace qzlib::logger
