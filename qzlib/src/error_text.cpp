#include "qzlib/error_text.hpp"

#include <fmt/format.h>

namespace qzlib {

std::string describe(const std::error_code& error) {
  const auto& category = error.category();
  if (category == std::system_category() || category == std::generic_category())
    // The generic category holds errno values too; its text is taken from the system category so
    // that both read alike (libstdc++ answers both with strerror).
    return fmt::format("{} (os error {})", std::system_category().message(error.value()), error.value());
  return error.message();
}

}  // namespace qzlib
