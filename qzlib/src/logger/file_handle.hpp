// An owned POSIX file descriptor, and writing all of a buffer to one.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <utility>

namespace qzlib::logger {

// The error of the system call that just failed, with the operating system's code.
inline std::error_code last_error() { return {errno, std::system_category()}; }

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Closes and reports the close error: on file systems that defer writes, NFS among them, a failed
  // close can be the first report of data that never reached the file (close(2), NOTES).
  std::error_code close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`: a partial write is continued with the rest, EINTR is retried, and a write
// that takes nothing fails with errc::write_zero. `written` is how many bytes went in, also when
// the write then failed.
std::error_code write_all(int fd, std::string_view bytes, std::size_t& written);
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace qzlib::logger
