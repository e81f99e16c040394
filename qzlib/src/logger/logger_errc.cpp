/*
 * Gives the logger's own failures a std::error_code form: make_error_code pairs an errc number
 * with the single Category object, whose message() later turns the number back into text.
 */
#include "qzlib/logger_errc.hpp"

#include <string>

namespace qzlib::logger {
namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qzlib::logger"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::already_installed: return "attempted to set a logger after the logging system was already initialized";
      case errc::write_zero: return "failed to write whole buffer";
      case errc::invalid_source_path: return "Invalid source path";
      case errc::not_regular_file: return "not a regular file";
      case errc::foreign_log_directory: return "the log directory belongs to another user";
      case errc::open_log_directory: return "others may write to the log directory, which has no sticky bit";
      case errc::foreign_log_file: return "the log file belongs to another user";
      case errc::linked_log_file: return "the log file has more than one link";
    }
    // Reached when the number matches no case above, since an error_code can carry any int.
    return "unknown error";
  }
};
}  // namespace

// Categories compare by address, so tests such as `ec == errc::foreign_log_file` in is_left_alone
// hold only while every call returns this same object.
const std::error_category& category() {
  // Never destroyed, so that archiving threads still running at exit can use it.
  static const Category& instance = *new Category;
  return instance;
}

// Found by argument-dependent lookup when an errc converts implicitly, as in `return
// errc::not_regular_file`.
std::error_code make_error_code(errc e) { return {static_cast<int>(e), category()}; }

}  // namespace qzlib::logger
