/*
 * Reads and writes whole files through binary streams, so no bytes are translated; stream errors
 * are not reported to the caller.
 */
#include "testing/files.hpp"

#include <fstream>
#include <sstream>

namespace qzlib::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace qzlib::testing
