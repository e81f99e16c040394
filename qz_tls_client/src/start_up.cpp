/*
 * Builds the start-up's failure endings, each pairing an exit status with a report for standard
 * error.
 */
#include "start_up.hpp"

#include "failure.hpp"

namespace qz {

StartUpEnd fatal_stop(std::string_view message, std::optional<std::error_code> error) {
  return {fatal_status, fatal_report(message, error), true};
}

StartUpEnd error_end(const std::error_code& ec) { return {1, error_report(ec), true}; }

}  // namespace qz
