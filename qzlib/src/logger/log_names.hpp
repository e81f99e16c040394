// The names of rotated log files and their archives, all derived from the log base path:
// base "log/qz_tls_client.log" gives "log/qz_tls_client_1.log" and "log/qz_tls_client_1.log.tar.gz".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qzlib::logger {

// The path as UTF-8 text, each ill-formed byte sequence replaced by U+FFFD.
std::string lossy_text(const std::filesystem::path& path);

// A name exists when its metadata can be read; any failure counts as absent.
bool exists(const std::string& name);

class LogNames {
 public:
  // The stem is the base text with every trailing ".log" removed (".log.log" loses both).
  explicit LogNames(const std::filesystem::path& base);

  const std::string& stem() const { return stem_; }
  std::string rotated(std::uint64_t index) const;  // stem + "_" + index + ".log"
  std::string archive(std::uint64_t index) const;  // rotated(index) + ".tar.gz"

  // The smallest index from 1 for which neither the rotated file nor the archive exists, so an
  // index whose archiving is still under way is never handed out twice.
  std::uint64_t free_index() const;

 private:
  std::string stem_;
};

}  // namespace qzlib::logger
