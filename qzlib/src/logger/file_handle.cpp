#include "logger/file_handle.hpp"

#include <unistd.h>

#include <qzlib/logger_errc.hpp>

namespace qzlib::logger {

void FileHandle::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code FileHandle::close() {
  // Linux releases the descriptor before anything that can fail, so a failed close is never
  // retried: a retry could close a descriptor that another thread has been given meanwhile
  // (close(2), "Dealing with error returns from close()").
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) return last_error();
  return {};
}

std::error_code write_all(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return errc::write_zero;
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  return write_all(fd, bytes, written);
}

}  // namespace qzlib::logger
