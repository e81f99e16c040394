/*
 * Turns a FatalStop into newline-terminated text, adding the error's diagnostic text only when one
 * is set.
 */
#include "fatal_stop.hpp"

#include "error.hpp"

namespace qz {

std::string fatal_report(const std::string& thread, const FatalStop& stop) {
  std::string report = "thread '" + thread + "' stopped: " + stop.message;
  if (stop.error) report += ": " + diagnose(*stop.error);
  return report + "\n";
}

}  // namespace qz
