// Whole files as the tests write and read them, byte for byte. The library's tests and the
// program's share them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace qz::test {

// The file's content; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Makes `path` a file that holds `content` and nothing else.
void write_file(const std::filesystem::path& path, const std::string& content);

// Each entry of `dir` by name: what it is, whose it is, its number of links and, for a regular
// file, its content. Two snapshots are equal when nothing in the directory changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// Another user than the effective one, as whom files are planted: only root may give them away,
// so tests that plant them skip elsewhere (GTEST_SKIP() << planting_needs_root).
uid_t other_user();
bool may_plant_as_other_user();
inline constexpr const char* planting_needs_root = "files of another user can only be planted as root";

// Gives the entry `path` itself (a link, not its target) to other_user(); false when that fails.
bool give_away(const std::filesystem::path& path);

}  // namespace qz::test
