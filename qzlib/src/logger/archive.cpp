#include "logger/archive.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <qzlib/logger_errc.hpp>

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

// Sets `named` to a name beside `dst` with 64 random bits, which nobody can have foreseen and
// planted, and returns it.
const std::string& random_name(const std::string& dst, std::string& named) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  named = fmt::format("{}.{:016x}.tmp", dst, bits);
  return named;
}

// The file the archive is written to: without a name where the file system can make one, so that
// an archiving cut off by the end of the process leaves nothing behind; otherwise created
// exclusively under a random name. `named` is that name, or empty.
std::error_code create_temporary(const LogDirectory& directory, const std::string& dst, FileHandle& file,
                                 std::string& named) {
  named.clear();
  // Nobody but the owner can open the archive while it is written; at the end it gets the read
  // permissions of the log file it packs. An unnamed file is given its name through /proc, so it
  // is used only where /proc is there.
  if (::access("/proc/self/fd", X_OK) == 0) {
    const auto ec = directory.create_unnamed(0600, file);
    if (ec != std::error_code(EOPNOTSUPP, std::system_category()) &&
        ec != std::error_code(EISDIR, std::system_category()))
      return ec;
  }
  for (int attempt = 0;; ++attempt) {
    const auto created = directory.create_new(random_name(dst, named), 0600, file);
    if (created != std::error_code(EEXIST, std::system_category()) || attempt == 3) {
      if (created) named.clear();
      return created;
    }
  }
}

// Gives the finished temporary the name `dst`. An archive already there is replaced only when it
// is an own file (one that a run made but ended before it removed the rotated file, or a partial
// one that an older version left); a name that appears meanwhile is never replaced.
std::error_code publish(const LogDirectory& directory, const FileHandle& file, std::string& named,
                        const std::string& dst, LeftAlone* left_alone) {
  struct stat found;
  const auto refuse = [&](const std::error_code& ec) {
    if (left_alone) *left_alone = {dst, found};
    return ec;
  };
  const bool replace = !directory.status(dst, found);
  if (replace)
    if (auto ec = require_own(found)) return refuse(ec);
  std::error_code ec;
  if (named.empty() && !replace) {
    // Linking never replaces, so the unnamed file can take the name directly.
    ec = directory.link_open(file, dst);
  } else {
    // An unnamed file that is to replace the old archive gets a random name first.
    if (named.empty()) {
      if (auto linked = directory.link_open(file, random_name(dst, named))) {
        named.clear();
        return linked;
      }
    }
    ec = directory.rename(named, dst, replace);
    if (!ec) named.clear();
  }
  // Whatever took the name meanwhile is left alone.
  if (ec == std::error_code(EEXIST, std::system_category()) && !directory.status(dst, found))
    if (auto why = require_own(found)) return refuse(why);
  return ec;
}
}  // namespace

std::error_code compress_log_file(const LogDirectory& directory, const std::string& src, const std::string& dst,
                                  int level, LeftAlone* left_alone) {
  const std::string_view name = entry_name(src);
  if (name.empty()) return errc::invalid_source_path;
  FileHandle in;
  struct stat info;
  if (auto ec = directory.open_own(src, in, info)) {
    if (left_alone && is_left_alone(ec)) *left_alone = {src, info};
    return ec;
  }
  FileHandle out;
  std::string named;
  if (auto ec = create_temporary(directory, dst, out, named)) return ec;
  auto ec = write_archive(in.get(), info, name, out.get(), level);
  if (!ec && ::fchmod(out.get(), S_IRUSR | S_IWUSR | (info.st_mode & (S_IRGRP | S_IROTH))) != 0) ec = last_error();
  // The data reaches the device before the archive takes its name, so that a crash after the
  // caller deletes the source cannot leave an archive that lacks it.
  if (!ec && ::fsync(out.get()) != 0) ec = last_error();
  if (!ec) ec = publish(directory, out, named, dst, left_alone);
  if (auto closed = out.close(); !ec) ec = closed;
  if (!named.empty()) (void)directory.remove(named);
  return ec;
}

std::optional<LeftAlone> refused_pair(const LogDirectory& directory, const std::string& src, const std::string& dst) {
  for (const std::string* entry : {&src, &dst})
    if (struct stat info; !directory.status(*entry, info) && require_own(info)) return LeftAlone{*entry, info};
  return std::nullopt;
}

}  // namespace qzlib::logger
