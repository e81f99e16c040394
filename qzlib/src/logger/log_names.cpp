#include "logger/log_names.hpp"

#include <fmt/format.h>

#include "logger/log_directory.hpp"

namespace qzlib::logger {

std::string lossy_text(const std::filesystem::path& path) {
  // Decodes UTF-8 and replaces each maximal ill-formed subsequence by one U+FFFD, the practice
  // Unicode recommends (chapter 3, "U+FFFD Substitution of Maximal Subparts").
  const std::string& bytes = path.native();
  std::string text;
  text.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    if (length > 1) {
      while (taken < length && i + taken < bytes.size()) {
        const unsigned char next = byte(i + taken);
        const bool fits = taken == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        if (!fits) break;
        ++taken;
      }
    }
    if (length != 0 && taken == length) text.append(bytes, i, length);
    else text.append("\xEF\xBF\xBD");
    i += taken;
  }
  return text;
}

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
    : stem_(without_log_suffixes(lossy_text(base))),
      base_entry_(base.filename().native()),
      entry_stem_(without_log_suffixes(lossy_text(base.filename()))) {}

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
