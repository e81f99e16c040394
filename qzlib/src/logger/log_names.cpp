#include "logger/log_names.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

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

bool exists(const std::string& name) {
  struct stat info;
  return ::stat(name.c_str(), &info) == 0;
}

LogNames::LogNames(const std::filesystem::path& base) : stem_(lossy_text(base)) {
  constexpr std::string_view suffix = ".log";
  while (stem_.ends_with(suffix)) stem_.resize(stem_.size() - suffix.size());
}

std::string LogNames::rotated(std::uint64_t index) const { return fmt::format("{}_{}.log", stem_, index); }

std::string LogNames::archive(std::uint64_t index) const {
  return fmt::format("{}_{}.log.tar.gz", stem_, index);
}

std::uint64_t LogNames::free_index() const {
  std::uint64_t index = 1;
  while (exists(rotated(index)) || exists(archive(index))) ++index;
  return index;
}

}  // namespace qzlib::logger
