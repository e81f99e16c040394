/*
 * Reads and writes whole files and records a directory's state with streams and POSIX calls.
 * snapshot builds a map that can be compared with ==, taking contents from read_file, and
 * give_away hands an entry to the uid that other_user picks.
 */
#include "support/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qz::test {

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

std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat info;
    // lstat describes a symbolic link itself; an entry it cannot examine is left out.
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    entries[entry.path().filename().string()] =
        std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " + std::to_string(info.st_nlink) + " " +
        (S_ISREG(info.st_mode) ? read_file(entry.path()) : std::string());
  }
  return entries;
}

// Falls back to 65533 only when already running as 65534.
uid_t other_user() { return ::geteuid() == 65534 ? 65533 : 65534; }

bool may_plant_as_other_user() { return ::geteuid() == 0; }

bool give_away(const std::filesystem::path& path) { return ::lchown(path.c_str(), other_user(), ::getegid()) == 0; }

}  // namespace qz::test
