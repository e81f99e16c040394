// The size-limited log file: appends to the current file and, when a write would take it past
// `max_size`, first renames it to the next free rotated name, hands that file to a background
// archiving thread, and carries on in a new empty file at the base path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "logger/archiver.hpp"
#include "logger/file_handle.hpp"
#include "logger/log_directory.hpp"
#include "logger/log_names.hpp"

namespace qzlib::logger {

class RotatingFileWriter {
 public:
  // Starts archiving a rotated file; an error means it stays where it is until the next start-up.
  using StartArchiving =
      std::function<std::error_code(const LogDirectory& directory, const LogNames& names, std::uint64_t index)>;

  // `base` names the current log file, in `directory`; `file` is that file opened for appending
  // and `size` its length when opened. Without a file (the base name holds something that is not
  // the logger's own file) the writer takes every line and writes nothing: the process then logs
  // to standard output only.
  RotatingFileWriter(LogDirectory directory, const std::filesystem::path& base, std::uint64_t max_size,
                     FileHandle file, std::uint64_t size, StartArchiving start = start_archiving);

  // Writes all of `bytes` into one file: the size rule is applied once to the whole length, and a
  // partial write is continued with the rest. A write that takes nothing fails with
  // errc::write_zero. The file output hands each whole line to this, so no line is ever split
  // between a rotated file and the next.
  std::error_code write_all(std::string_view bytes);

 private:
  std::error_code make_room(std::size_t length);
  std::error_code rotate();

  LogDirectory directory_;
  LogNames names_;
  std::uint64_t max_size_;
  FileHandle file_;
  std::uint64_t size_;
  StartArchiving start_;
};

}  // namespace qzlib::logger
