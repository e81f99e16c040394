// qzlib::logger::errc: the logger's own failures, apart from the logger itself, so that the
// library's files that only return or compare them need neither spdlog nor the logger's interface.
#pragma once

#include <system_error>

namespace qzlib::logger {

// The library's own failures.
enum class errc {
  already_installed = 1,  // "attempted to set a logger after the logging system was already initialized"
  write_zero,             // "failed to write whole buffer"
  invalid_source_path,    // "Invalid source path"
  not_regular_file,       // "not a regular file"
  foreign_log_directory,  // "the log directory belongs to another user"
  open_log_directory,     // "others may write to the log directory, which has no sticky bit"
  foreign_log_file,       // "the log file belongs to another user"
  linked_log_file,        // "the log file has more than one link"
};
const std::error_category& category();
std::error_code make_error_code(errc e);

}  // namespace qzlib::logger

template <>
struct std::is_error_code_enum<qzlib::logger::errc> : std::true_type {};
