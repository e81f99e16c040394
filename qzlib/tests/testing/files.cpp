/*
 * Reads and writes whole test files and hands entries to a second user id.
 */
#include "testing/files.hpp"

#include <unistd.h>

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

// The result always differs from the effective user: 65534, or 65533 when that user is 65534
// itself.
uid_t other_user() { return ::geteuid() == 65534 ? 65533 : 65534; }

bool may_plant_as_other_user() { return ::geteuid() == 0; }

// lchown changes a symbolic link itself, not its target.
bool give_away(const std::filesystem::path& path) { return ::lchown(path.c_str(), other_user(), ::getegid()) == 0; }

}  // namespace qzlib::testing
