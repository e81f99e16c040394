#include "logger/rotating_file_writer.hpp"

#include <unistd.h>

#include <cstdio>
#include <qzlib/logger.hpp>

#include "logger/log_names.hpp"

namespace qzlib::logger {

RotatingFileWriter::RotatingFileWriter(std::filesystem::path base, std::uint64_t max_size, FileHandle file,
                                       std::uint64_t size, StartArchiving start)
    : base_(std::move(base)), max_size_(max_size), file_(std::move(file)), size_(size), start_(std::move(start)) {}

std::error_code RotatingFileWriter::make_room(std::size_t length) {
  // size + length > max_size, written so that it cannot overflow.
  if (size_ > max_size_ || length > max_size_ - size_) return rotate();
  return {};
}

std::error_code RotatingFileWriter::rotate() {
  // The data goes to the device before the file changes its name, so that a crash cannot leave a
  // rotated file that lacks its last lines.
  if (::fsync(file_.get()) != 0) return last_error();
  const LogNames names(base_);
  const std::uint64_t index = names.free_index();
  const std::string rotated = names.rotated(index), archive = names.archive(index);
  // rename(2) replaces a file that appeared under the new name in the meantime, and the open
  // handle keeps referring to the renamed file.
  if (std::rename(base_.c_str(), rotated.c_str()) != 0) return last_error();
  // When no thread can be started the rotated file simply stays; the next start-up sweep packs it.
  (void)start_(rotated, archive);
  FileHandle fresh;
  // On failure the writer keeps the handle of the rotated file and its size: later writes try the
  // rotation again, and their rename fails for as long as the base path is missing.
  if (auto ec = open_append(base_, fresh)) return ec;
  file_ = std::move(fresh);
  size_ = 0;
  return {};
}

std::error_code RotatingFileWriter::put(std::string_view bytes, std::size_t& taken) {
  ssize_t n;
  do n = ::write(file_.get(), bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  taken = static_cast<std::size_t>(n);
  size_ += taken;
  return {};
}

std::error_code RotatingFileWriter::write(std::string_view bytes, std::size_t& taken) {
  taken = 0;
  if (auto ec = make_room(bytes.size())) return ec;
  return put(bytes, taken);
}

std::error_code RotatingFileWriter::write_all(std::string_view bytes) {
  if (auto ec = make_room(bytes.size())) return ec;
  while (!bytes.empty()) {
    std::size_t taken = 0;
    if (auto ec = put(bytes, taken)) return ec;
    if (taken == 0) return errc::write_zero;
    bytes.remove_prefix(taken);
  }
  return {};
}

}  // namespace qzlib::logger
