// The program's own log target. Every line of the program goes through these macros so that the
// records carry the target "qz_tls_client" and their source location.
#pragma once

#include <qzlib/logger.hpp>

namespace qz {

inline spdlog::logger& log() {
  static const auto logger = qzlib::logger::target_logger("qz_tls_client");
  return *logger;
}

}  // namespace qz

#define QZ_INFO(...) QZ_LOG(::qz::log(), spdlog::level::info, __VA_ARGS__)
#define QZ_WARN(...) QZ_LOG(::qz::log(), spdlog::level::warn, __VA_ARGS__)
#define QZ_ERROR(...) QZ_LOG(::qz::log(), spdlog::level::err, __VA_ARGS__)
