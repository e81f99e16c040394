#include "logger/gzip_writer.hpp"

#include <algorithm>
#include <cerrno>

#include "logger/file_handle.hpp"

namespace qzlib::logger {

namespace {
constexpr std::size_t out_size = 64 * 1024;

std::error_code zlib_error(int status) {
  // zlib's set-up fails with Z_MEM_ERROR for lack of memory; its other failures, Z_STREAM_ERROR
  // for an invalid parameter and Z_VERSION_ERROR, are misuses (zlib.h, deflateInit2).
  return {status == Z_MEM_ERROR ? ENOMEM : EINVAL, std::system_category()};
}
}  // namespace

GzipWriter::~GzipWriter() {
  if (started_) deflateEnd(&stream_);
}

std::error_code GzipWriter::start(int level) {
  if (level < 0 || level > 9) return {EINVAL, std::system_category()};
  // A window of 15 + 16 bits makes zlib write a gzip wrapper instead of a zlib one (zlib.h,
  // deflateInit2: "Add 16 to windowBits to write a simple gzip header and trailer").
  if (int status = deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); status != Z_OK)
    return zlib_error(status);
  started_ = true;
  // No name, comment, extra field or header CRC; modification time 0; operating system 255
  // ("unknown"). zlib ignores the header's xflags and writes XFL from the level itself (zlib.h,
  // gz_header: "not used when writing a gzip file"): 02 at level 9, 04 at levels 0 and 1.
  header_.time = 0;
  header_.os = 255;
  if (int status = deflateSetHeader(&stream_, &header_); status != Z_OK) return zlib_error(status);
  out_ = std::make_unique<unsigned char[]>(out_size);
  return {};
}

std::error_code GzipWriter::pump(int flush) {
  for (;;) {
    stream_.next_out = out_.get();
    stream_.avail_out = out_size;
    const int status = deflate(&stream_, flush);
    if (status == Z_STREAM_ERROR) return zlib_error(status);
    const std::size_t produced = out_size - stream_.avail_out;
    if (auto ec = write_all(fd_, {reinterpret_cast<const char*>(out_.get()), produced})) return ec;
    if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_out != 0) return {};
  }
}

std::error_code GzipWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // avail_in is a uInt, 32 bits wide (zlib.h, z_stream); larger inputs go in slices.
    const auto slice = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = slice;
    if (auto ec = pump(Z_NO_FLUSH)) return ec;
    bytes.remove_prefix(slice);
  }
  return {};
}

std::error_code GzipWriter::finish() {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return pump(Z_FINISH);
}

}  // namespace qzlib::logger
