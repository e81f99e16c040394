// A gzip member (RFC 1952) written to an open file: header 1F 8B 08 00 00000000 XFL FF, the
// deflate stream, then the CRC-32 and the length of the uncompressed data.
#pragma once

#include <zlib.h>

#include <memory>
#include <string_view>
#include <system_error>

namespace qzlib::logger {

class GzipWriter {
 public:
  // `fd` stays owned by the caller and must outlive the writer.
  explicit GzipWriter(int fd) : fd_(fd) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter();

  // `level` is the deflate level 0 to 9; anything else fails with EINVAL.
  std::error_code start(int level);
  std::error_code write(std::string_view bytes);
  // Writes the remaining compressed data and the trailer.
  std::error_code finish();

 private:
  std::error_code pump(int flush);

  int fd_;
  z_stream stream_{};
  gz_header header_{};
  bool started_ = false;
  std::unique_ptr<unsigned char[]> out_;
};

}  // namespace qzlib::logger
