// The report of a line that an output could not take, written to standard error by the dispatcher
// for the file output and the console output alike.
#pragma once

#include <spdlog/details/log_msg.h>

#include <cstdio>
#include <string_view>
#include <system_error>

namespace qzlib::logger {

// Writes to `stream` "Error performing logging.\n\tattempted to log: {line}\n\trecord: {record}\n
// \tlogging error: {error}\n": the terminator keeps one report from running into the next. `line`
// is the line without its terminator; the record shows its level, target, message, module, file
// and line.
void report_failure(std::FILE* stream, std::string_view line, const spdlog::details::log_msg& record,
                    const std::error_code& error);

}  // namespace qzlib::logger
