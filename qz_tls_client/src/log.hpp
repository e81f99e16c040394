// The program's own log target. Every line of the program goes through these macros so that the
// records carry the target "qz_tls_client" and their source location.
#pragma once

#include <qzlib/logger.hpp>

#include <string>
#include <string_view>

namespace qz {

inline spdlog::logger& log() {
  static const auto logger = qzlib::logger::target_logger("qz_tls_client");
  return *logger;
}

// Text from outside (an address as typed) made safe for one log line: control characters (C0, DEL
// and the C1 range) and the backslash are written as escapes ("\n", "\x1b", "\u{9b}", "\\"), so
// that no such text can end the line and start one of its own. Any other text is returned unchanged.
std::string address_for_log(std::string_view text);

}  // namespace qz

#define QZ_INFO(...) QZ_LOG(::qz::log(), spdlog::level::info, __VA_ARGS__)
#define QZ_WARN(...) QZ_LOG(::qz::log(), spdlog::level::warn, __VA_ARGS__)
#define QZ_ERROR(...) QZ_LOG(::qz::log(), spdlog::level::err, __VA_ARGS__)
