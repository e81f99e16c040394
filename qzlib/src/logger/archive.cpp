#include "logger/archive.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <qzlib/logger.hpp>

#include "logger/file_handle.hpp"
#include "logger/log_directory.hpp"
#include "logger/gzip_writer.hpp"
#include "logger/tar_header.hpp"

namespace qzlib::logger {

namespace {
// The last component of `src`, trailing slashes ignored; empty when there is none.
std::string_view entry_name(std::string_view src) {
  while (src.size() > 1 && src.ends_with('/')) src.remove_suffix(1);
  const auto slash = src.rfind('/');
  std::string_view name = slash == std::string_view::npos ? src : src.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

// Copies exactly `size` bytes of `file` into the archive. A file that ends early would leave the
// entry shorter than its header says, so that is an error rather than a corrupt archive.
std::error_code copy_data(int fd, std::uint64_t size, GzipWriter& gzip) {
  constexpr std::size_t chunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(chunk);
  while (size > 0) {
    ssize_t n = ::read(fd, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {EIO, std::system_category()};
    if (auto ec = gzip.write({buffer.get(), static_cast<std::size_t>(n)})) return ec;
    size -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// The tar archive of the one opened source file, through the gzip compressor into `out`.
std::error_code write_archive(int in, const struct stat& info, std::string_view name, int out, int level) {
  GzipWriter gzip(out);
  if (auto ec = gzip.start(level)) return ec;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const TarEntry entry{.name = name,
                       .mode = (info.st_mode & S_IWUSR) ? 0644u : 0444u,
                       .size = size,
                       .mtime = info.st_mtim.tv_sec,
                       .type = '0'};
  if (auto ec = gzip.write(tar_headers(entry))) return ec;
  if (auto ec = copy_data(in, size, gzip)) return ec;
  // The entry's padding and the two zero blocks that end the archive.
  if (auto ec = gzip.write(std::string(tar_padding(size) + 2 * tar_block, '\0'))) return ec;
  return gzip.finish();
}
}  // namespace

std::error_code compress_log_file(const LogDirectory& directory, const std::string& src, const std::string& dst,
                                  int level) {
  const std::string_view name = entry_name(src);
  if (name.empty()) return errc::invalid_source_path;
  FileHandle in;
  if (auto ec = directory.open_read(src, in)) return ec;
  struct stat info;
  if (::fstat(in.get(), &info) != 0) return last_error();
  if (auto ec = require_regular(info.st_mode)) return ec;

  // A temporary of this name can only be left by an archiving that was cut off, whose source is
  // therefore still there and is being packed again now. A link of that name is removed, never
  // followed; anything that cannot be removed makes the exclusive creation fail.
  const std::string temporary = dst + ".tmp";
  (void)directory.remove(temporary);
  FileHandle out;
  // Nobody but the owner can open the archive while it is written; at the end it gets the read
  // permissions of the log file it packs, so it shows nobody more than that file did.
  if (auto ec = directory.create_new(temporary, 0600, out)) return ec;
  auto ec = write_archive(in.get(), info, name, out.get(), level);
  if (!ec && ::fchmod(out.get(), S_IRUSR | S_IWUSR | (info.st_mode & (S_IRGRP | S_IROTH))) != 0) ec = last_error();
  // The data reaches the device before the archive takes its name, so that a crash after the
  // caller deletes the source cannot leave an archive that lacks it.
  if (!ec && ::fsync(out.get()) != 0) ec = last_error();
  if (auto closed = out.close(); !ec) ec = closed;
  if (!ec) ec = directory.rename(temporary, dst);
  if (ec) (void)directory.remove(temporary);
  return ec;
}

std::string left_alone_message(const std::string& name, mode_t mode) {
  return fmt::format("log file {} is {}, not a regular file; left alone", name, file_kind(mode));
}

}  // namespace qzlib::logger

