/*
 * Makes a uniquely named directory with mkdtemp and deletes the tree in the destructor, where the
 * error_code overload keeps a failed removal from throwing.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qz::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qz_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::system_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qz::test
