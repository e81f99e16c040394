#include "logger/console_output.hpp"

#include <cerrno>

namespace qzlib::logger {

std::error_code ConsoleOutput::deliver(std::string_view line) {
  flockfile(stream_);
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stream_) == line.size();
  const bool flushed = written && std::fflush(stream_) == 0;
  const int error = errno;
  // A failed write sets the stream's error indicator, which only clearerr clears (fwrite(3p),
  // clearerr(3p)); clearing it lets the next line try again, for example once a full disk has room
  // again.
  if (!flushed) clearerr(stream_);
  funlockfile(stream_);
  if (flushed) return {};
  return {error != 0 ? error : EIO, std::system_category()};
}

}  // namespace qzlib::logger
