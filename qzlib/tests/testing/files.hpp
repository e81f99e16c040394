// Whole files as the tests write and read them, byte for byte. The library's tests and the
// program's share them.
#pragma once

#include <filesystem>
#include <string>

namespace qzlib::testing {

// The file's content; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Makes `path` a file that holds `content` and nothing else.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace qzlib::testing
