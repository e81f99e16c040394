// The log directory, opened once without following a link. Every file of the logger is reached
// relative to this handle and opened without following a link, so nothing planted in the
// directory's place or under a log name (a link, a FIFO, a directory) ever makes the logger read,
// write, rename or delete anything outside the directory. Within it, the logger touches only its
// own files (require_own): in a directory that others may write to, anything else may have been
// put there by another user.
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

// Nothing when `info` shows a regular file of the effective user with a single link: the only
// entries the logger reads, writes, renames, packs or removes. Otherwise require_regular's error,
// errc::foreign_log_file, or errc::linked_log_file for a file that is also reachable under another
// name (appending to it or packing it would write into or publish that other file).
std::error_code require_own(const struct stat& info);

// True for the errors of require_own, which mean that the entry is left alone.
bool is_left_alone(const std::error_code& ec);

// "a symbolic link", "a FIFO", "a directory", "a socket", "a device" or "a regular file".
std::string_view file_kind(mode_t mode);

// The Error line for a log name that require_own refuses, by the first reason that applies:
// "log file {name} is a symbolic link, not a regular file; left alone",
// "log file {name} belongs to another user (uid {uid}); left alone",
// "log file {name} has {n} links; left alone".
std::string left_alone_message(const std::string& name, const struct stat& info);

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
  // truncated. Only a file that require_own accepts is opened for good, and a FIFO is refused
  // without waiting for a reader; on such a refusal `found`, when given, describes what is
  // there. `size` is the
  // file's length.
  std::error_code open_log_file(const std::string& name, FileHandle& file, std::uint64_t& size,
                                struct stat* found = nullptr) const;
  // Opened for reading, only when require_own accepts the name, without following a link and
  // without waiting on a FIFO. `info` is the opened file's metadata, or on a refusal what is there.
  std::error_code open_own(const std::string& name, FileHandle& file, struct stat& info) const;
  // Creates a new file, failing with EEXIST when the name is taken, even by a dangling link.
  std::error_code create_new(const std::string& name, mode_t mode, FileHandle& file) const;
  // A new file without a name (O_TMPFILE), which disappears if the process ends before it is given
  // one with link_open; EOPNOTSUPP or EISDIR where the file system cannot make one (open(2)).
  std::error_code create_unnamed(mode_t mode, FileHandle& file) const;
  // Gives the open `file` the name `to`, failing with EEXIST when the name is taken.
  std::error_code link_open(const FileHandle& file, const std::string& to) const;
  // Both names are in this directory; an entry under `to` is replaced, a link there is not
  // followed. With `replace` false a taken `to` fails with EEXIST instead (RENAME_NOREPLACE).
  std::error_code rename(const std::string& from, const std::string& to, bool replace = true) const;
  // Removes the entry itself; a link is removed, never its target.
  std::error_code remove(const std::string& name) const;

 private:
  explicit LogDirectory(FileHandle handle) : handle_(std::make_shared<const FileHandle>(std::move(handle))) {}
  int fd() const { return handle_->get(); }
  std::error_code open_checked(const std::string& name, int flags, mode_t mode, FileHandle& file,
                               struct stat& info) const;

  std::shared_ptr<const FileHandle> handle_;
};

}  // namespace qzlib::logger
