// The log directory, opened once without following a link. Every file of the logger is reached
// relative to this handle and opened without following a link, so nothing planted in the
// directory's place or under a log name (a link, a FIFO, a directory) ever makes the logger read,
// write, rename or delete anything outside the directory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "logger/file_handle.hpp"

namespace qzlib::logger {

// Nothing for a regular file; ELOOP for a symbolic link, EISDIR for a directory (the errors that
// opening such a name with O_NOFOLLOW for writing gives) and errc::not_regular_file for anything
// else.
std::error_code require_regular(mode_t mode);

// "a symbolic link", "a FIFO", "a directory", "a socket", "a device" or "a regular file".
std::string_view file_kind(mode_t mode);

class LogDirectory {
 public:
  // Opens `path` (the working directory when empty), creating it with mode 0755 and its missing
  // ancestors with the default mode when it does not exist. Refuses a link (ELOOP), anything but
  // a directory (ENOTDIR), a directory that belongs to another user than the effective one
  // (errc::foreign_log_directory), and one that others may write to without the sticky bit
  // (errc::open_log_directory): in such a directory another user could rename or delete the
  // logger's files and put links in their place.
  static std::error_code open(const std::filesystem::path& path, LogDirectory& directory);

  // Copies share the one descriptor, which is closed with the last copy; an archiving thread
  // keeps its own copy, so the handle outlives everything else it may still need at exit.
  LogDirectory() = default;

  // The metadata of `name` itself, a link not followed. ENOENT when there is no such name.
  std::error_code status(const std::string& name, struct stat& info) const;
  bool exists(const std::string& name) const;

  // The current log file: opened for appending, created with mode 0644 when missing, never
  // truncated. Only a regular file that belongs to the effective user is accepted (see
  // require_regular; errc::foreign_log_file), and a FIFO is refused without waiting for a reader.
  // `size` is the file's length.
  std::error_code open_log_file(const std::string& name, FileHandle& file, std::uint64_t& size) const;
  // Opened for reading without following a link and without waiting on a FIFO; the caller checks
  // what it opened.
  std::error_code open_read(const std::string& name, FileHandle& file) const;
  // Creates a new file, failing with EEXIST when the name is taken, even by a dangling link.
  std::error_code create_new(const std::string& name, mode_t mode, FileHandle& file) const;
  // Both names are in this directory; an entry under `to` is replaced, a link there is not followed.
  std::error_code rename(const std::string& from, const std::string& to) const;
  // Removes the entry itself; a link is removed, never its target.
  std::error_code remove(const std::string& name) const;

 private:
  explicit LogDirectory(FileHandle handle) : handle_(std::make_shared<const FileHandle>(std::move(handle))) {}
  int fd() const { return handle_->get(); }

  std::shared_ptr<const FileHandle> handle_;
};

}  // namespace qzlib::logger
