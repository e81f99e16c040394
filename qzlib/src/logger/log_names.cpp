#include "logger/log_names.hpp"

#include <fmt/format.h>

#include <qzlib/utf8.hpp>

#include "logger/log_directory.hpp"

namespace qzlib::logger {

namespace {
std::string without_log_suffixes(std::string text) {
  constexpr std::string_view suffix = ".log";
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}
}  // namespace

// Removing ".log" never reaches past the last "/", so the entry stem is the last component of the
// stem: the two forms always name the same file.
LogNames::LogNames(const std::filesystem::path& base)
    : stem_(without_log_suffixes(utf8::lossy(base.native()))),
      base_entry_(base.filename().native()),
      entry_stem_(without_log_suffixes(utf8::lossy(base.filename().native()))) {}

std::string LogNames::rotated(std::uint64_t index) const { return fmt::format("{}_{}.log", stem_, index); }

std::string LogNames::archive(std::uint64_t index) const {
  return fmt::format("{}_{}.log.tar.gz", stem_, index);
}

std::string LogNames::rotated_entry(std::uint64_t index) const { return fmt::format("{}_{}.log", entry_stem_, index); }

std::string LogNames::archive_entry(std::uint64_t index) const {
  return fmt::format("{}_{}.log.tar.gz", entry_stem_, index);
}

std::uint64_t LogNames::free_index(const LogDirectory& directory) const {
  std::uint64_t index = 1;
  while (directory.exists(rotated_entry(index)) || directory.exists(archive_entry(index))) ++index;
  return index;
}

}  // namespace qzlib::logger
