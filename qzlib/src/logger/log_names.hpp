// The names of rotated log files and their archives, all derived from the log base path:
// base "log/qz_tls_client.log" gives "log/qz_tls_client_1.log" and "log/qz_tls_client_1.log.tar.gz".
// Each name comes in two forms: the text that messages show, and the entry inside the log
// directory through which the file is reached ("qz_tls_client_1.log").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qzlib::logger {

class LogDirectory;

class LogNames {
 public:
  // The stem is the base path as UTF-8 text, each ill-formed byte sequence replaced by U+FFFD, with
  // every trailing ".log" removed (".log.log" loses both).
  explicit LogNames(const std::filesystem::path& base);

  std::string rotated(std::uint64_t index) const;  // stem + "_" + index + ".log"
  std::string archive(std::uint64_t index) const;  // rotated(index) + ".tar.gz"

  // The entries in the log directory: the base path's last component as it is, and the last
  // components of rotated() and archive().
  const std::string& base_entry() const { return base_entry_; }
  std::string rotated_entry(std::uint64_t index) const;
  std::string archive_entry(std::uint64_t index) const;

  // The smallest index from 1 for which neither the rotated file nor the archive exists in
  // `directory`, so an index whose archiving is still under way is never handed out twice. A name
  // taken by anything at all, a dangling link included, counts as taken.
  std::uint64_t free_index(const LogDirectory& directory) const;

 private:
  std::string stem_;
  std::string base_entry_;
  std::string entry_stem_;
};

}  // namespace qzlib::logger
