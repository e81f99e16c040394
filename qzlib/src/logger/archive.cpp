#include "logger/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <qzlib/logger.hpp>

#include "logger/file_handle.hpp"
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
}  // namespace

std::error_code compress_log_file(const std::string& src, const std::string& dst, int level) {
  FileHandle out;
  if (auto ec = create_truncate(dst, out)) return ec;
  GzipWriter gzip(out.get());
  if (auto ec = gzip.start(level)) return ec;

  const std::string_view name = entry_name(src);
  if (name.empty()) return errc::invalid_source_path;
  FileHandle in;
  if (auto ec = open_read(src, in)) return ec;
  struct stat info;
  if (::fstat(in.get(), &info) != 0) return last_error();
  if (S_ISDIR(info.st_mode)) return {EISDIR, std::system_category()};

  const auto size = static_cast<std::uint64_t>(info.st_size);
  const TarEntry entry{.name = name,
                       .mode = (info.st_mode & S_IWUSR) ? 0644u : 0444u,
                       .size = size,
                       .mtime = info.st_mtim.tv_sec,
                       .type = '0'};
  if (auto ec = gzip.write(tar_headers(entry))) return ec;
  if (auto ec = copy_data(in.get(), size, gzip)) return ec;
  // The entry's padding and the two zero blocks that end the archive.
  if (auto ec = gzip.write(std::string(tar_padding(size) + 2 * tar_block, '\0'))) return ec;
  if (auto ec = gzip.finish()) return ec;
  return out.close();
}

}  // namespace qzlib::logger
