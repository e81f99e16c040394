#include "logger/file_handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <qzlib/logger.hpp>

namespace qzlib::logger {

void FileHandle::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code FileHandle::close() {
  // POSIX leaves the descriptor closed even when close(2) fails, so it is never retried.
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) return last_error();
  return {};
}

namespace {
std::error_code open_with(const std::filesystem::path& path, int flags, FileHandle& file) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  file = FileHandle(fd);
  return {};
}
}  // namespace

std::error_code open_append(const std::filesystem::path& path, FileHandle& file) {
  return open_with(path, O_WRONLY | O_APPEND | O_CREAT, file);
}

std::error_code open_read(const std::filesystem::path& path, FileHandle& file) {
  return open_with(path, O_RDONLY, file);
}

std::error_code create_truncate(const std::filesystem::path& path, FileHandle& file) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, file);
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return errc::write_zero;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qzlib::logger
