#include "logger/log_directory.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <qzlib/logger_errc.hpp>

namespace qzlib::logger {

std::error_code require_regular(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISLNK(mode)) return {ELOOP, std::system_category()};
  if (S_ISDIR(mode)) return {EISDIR, std::system_category()};
  return errc::not_regular_file;
}

std::error_code require_own(const struct stat& info) {
  if (auto ec = require_regular(info.st_mode)) return ec;
  if (info.st_uid != ::geteuid()) return errc::foreign_log_file;
  if (info.st_nlink != 1) return errc::linked_log_file;
  return {};
}

bool is_left_alone(const std::error_code& ec) {
  return ec == std::error_code(ELOOP, std::system_category()) || ec == std::error_code(EISDIR, std::system_category()) ||
         ec == errc::not_regular_file || ec == errc::foreign_log_file || ec == errc::linked_log_file;
}

std::string left_alone_message(const std::string& name, const struct stat& info) {
  if (!S_ISREG(info.st_mode))
    return fmt::format("log file {} is {}, not a regular file; left alone", name, file_kind(info.st_mode));
  if (info.st_uid != ::geteuid())
    return fmt::format("log file {} belongs to another user (uid {}); left alone", name, info.st_uid);
  return fmt::format("log file {} has {} links; left alone", name, info.st_nlink);
}

std::string_view file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

namespace {
std::error_code open_at(int directory, const std::string& name, int flags, mode_t mode, FileHandle& file) {
  int fd;
  do fd = ::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  file = FileHandle(fd);
  return {};
}

// O_PATH gives a handle to the name itself: with O_NOFOLLOW a link is opened as the link, so its
// type can be checked on the handle without a window in which the name could change (open(2),
// "O_PATH"). Such a handle serves as the directory of the *at calls.
std::error_code open_path(const std::filesystem::path& path, FileHandle& handle) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  handle = FileHandle(fd);
  return {};
}

// Creates `directory` with mode 0755 and its missing ancestors. The mode is explicit because under
// a umask of 0 the default one would make a directory that others may write to, which open then
// refuses. libstdc++'s file-system functions report errno values in the generic category
// (src/c++17/fs_ops.cc); the rest of the library reports them in the system category.
std::error_code make_directory(const std::filesystem::path& directory) {
  if (const auto parent = directory.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec && ec.category() == std::generic_category()) ec = {ec.value(), std::system_category()};
    if (ec) return ec;
  }
  // Another process may have made it in the meantime, which the check after opening judges.
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return last_error();
  return {};
}
}  // namespace

std::error_code LogDirectory::open(const std::filesystem::path& path, LogDirectory& directory) {
  const std::filesystem::path where = path.empty() ? std::filesystem::path(".") : path;
  FileHandle handle;
  auto ec = open_path(where, handle);
  if (ec == std::error_code(ENOENT, std::system_category())) {
    if (auto made = make_directory(where)) return made;
    ec = open_path(where, handle);
  }
  if (ec) return ec;
  struct stat info;
  if (::fstat(handle.get(), &info) != 0) return last_error();
  if (S_ISLNK(info.st_mode)) return {ELOOP, std::system_category()};
  if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::system_category()};
  if (info.st_uid != ::geteuid()) return errc::foreign_log_directory;
  // Group write is the owner's own choice; write for others is safe only with the sticky bit,
  // under which only an entry's owner, the directory's owner and a privileged process may rename
  // or delete the entry (inode(7), "The sticky bit").
  if ((info.st_mode & S_IWOTH) && !(info.st_mode & S_ISVTX)) return errc::open_log_directory;
  directory = LogDirectory(std::move(handle));
  return {};
}

std::error_code LogDirectory::status(const std::string& name, struct stat& info) const {
  if (::fstatat(fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

bool LogDirectory::exists(const std::string& name) const {
  struct stat info;
  return !status(name, info);
}

std::error_code LogDirectory::open_checked(const std::string& name, int flags, mode_t mode, FileHandle& file,
                                           struct stat& info) const {
  // A name that is already there is judged before it is opened, so that nothing but an own file
  // (no FIFO, no device, no file of another user) is ever opened; the check on the opened
  // descriptor closes the window between the two. O_NONBLOCK keeps an open that meets a FIFO all
  // the same from waiting for the other end (fifo(7)); it is cleared below.
  if (!status(name, info))
    if (auto ec = require_own(info)) return ec;
  FileHandle opened;
  if (auto ec = open_at(fd(), name, flags | O_NONBLOCK, mode, opened)) {
    // A link put in its place after the check above: O_NOFOLLOW refuses it with ELOOP.
    if (ec == std::error_code(ELOOP, std::system_category())) {
      info = {};
      info.st_mode = S_IFLNK;
      (void)status(name, info);
    }
    return ec;
  }
  if (::fstat(opened.get(), &info) != 0) return last_error();
  if (auto ec = require_own(info)) return ec;
  const int status_flags = ::fcntl(opened.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(opened.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return last_error();
  file = std::move(opened);
  return {};
}

std::error_code LogDirectory::open_log_file(const std::string& name, FileHandle& file, std::uint64_t& size,
                                            struct stat* found) const {
  struct stat info;
  const auto ec = open_checked(name, O_WRONLY | O_APPEND | O_CREAT, 0644, file, info);
  if (found) *found = info;
  if (!ec) size = static_cast<std::uint64_t>(info.st_size);
  return ec;
}

std::error_code LogDirectory::open_own(const std::string& name, FileHandle& file, struct stat& info) const {
  return open_checked(name, O_RDONLY, 0, file, info);
}

std::error_code LogDirectory::create_new(const std::string& name, mode_t mode, FileHandle& file) const {
  // O_EXCL with O_CREAT fails on any existing name, a link included, dangling or not (open(2)).
  return open_at(fd(), name, O_WRONLY | O_CREAT | O_EXCL, mode, file);
}

std::error_code LogDirectory::create_unnamed(mode_t mode, FileHandle& file) const {
  return open_at(fd(), ".", O_WRONLY | O_TMPFILE, mode, file);
}

std::error_code LogDirectory::link_open(const FileHandle& file, const std::string& to) const {
  // Linking a descriptor by its /proc/self/fd entry needs no privilege, where AT_EMPTY_PATH needs
  // CAP_DAC_READ_SEARCH (open(2), "O_TMPFILE"; linkat(2)).
  const std::string self = fmt::format("/proc/self/fd/{}", file.get());
  if (::linkat(AT_FDCWD, self.c_str(), fd(), to.c_str(), AT_SYMLINK_FOLLOW) != 0) return last_error();
  return {};
}

std::error_code LogDirectory::rename(const std::string& from, const std::string& to, bool replace) const {
  if (replace) {
    if (::renameat(fd(), from.c_str(), fd(), to.c_str()) != 0) return last_error();
    return {};
  }
  if (::renameat2(fd(), from.c_str(), fd(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return last_error();
  // File systems without RENAME_NOREPLACE (NFS among them) answer EINVAL (rename(2)); a hard link
  // fails on a taken name everywhere, and the old name then goes.
  if (::linkat(fd(), from.c_str(), fd(), to.c_str(), 0) != 0) return last_error();
  return remove(from);
}

std::error_code LogDirectory::remove(const std::string& name) const {
  if (::unlinkat(fd(), name.c_str(), 0) != 0) return last_error();
  return {};
}

}  // namespace qzlib::logger
