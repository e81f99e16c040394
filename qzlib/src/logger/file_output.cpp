/*
 * Holds the lock until write_all returns, so concurrent callers queue.
 */
#include "logger/file_output.hpp"

namespace qzlib::logger {

std::error_code FileOutput::deliver(std::string_view line) {
  std::lock_guard lock(mutex_);
  return writer_.write_all(line);
}

}  // namespace qzlib::logger
