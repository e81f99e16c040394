#include "logger/failure_report.hpp"

#include <fmt/format.h>

#include <string>

#include "qzlib/error_text.hpp"

namespace qzlib::logger {

namespace {
std::string_view level_title(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "Trace";
    case spdlog::level::debug: return "Debug";
    case spdlog::level::info: return "Info";
    case spdlog::level::warn: return "Warn";
    default: return "Error";
  }
}

std::string_view text(const char* value) { return value ? value : ""; }

}  // namespace

void report_failure(std::FILE* stream, std::string_view line, const spdlog::details::log_msg& record,
                    const std::error_code& error) {
  const std::string report = fmt::format(
      "Error performing logging.\n\tattempted to log: {}\n\trecord: Record {{ level: {}, target: {:?}, message: {:?}, "
      "module: {:?}, file: {:?}, line: {} }}\n\tlogging error: {}\n",
      line, level_title(record.level), std::string_view(record.logger_name.data(), record.logger_name.size()),
      std::string_view(record.payload.data(), record.payload.size()), text(record.source.funcname),
      text(record.source.filename), record.source.line, describe(error));
  // One write, so that the report is not mixed with another thread's; if standard error fails as
  // well there is nowhere left to report to.
  std::fwrite(report.data(), 1, report.size(), stream);
  std::fflush(stream);
}

}  // namespace qzlib::logger
