// A fresh, empty directory under the system's temporary directory, removed with everything in it
// when the object goes. The library's tests and the program's share it.
#pragma once

#include <filesystem>

namespace qz::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qz::test
