#include <qzlib/logger.hpp>

namespace qzlib::logger {
namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qzlib::logger"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::already_installed: return "attempted to set a logger after the logging system was already initialized";
      case errc::write_zero: return "failed to write whole buffer";
      case errc::invalid_source_path: return "Invalid source path";
    }
    return "unknown error";
  }
};
}  // namespace

const std::error_category& category() {
  static const Category instance;
  return instance;
}
std::error_code make_error_code(errc e) { return {static_cast<int>(e), category()}; }
std::error_code init_logger(const std::filesystem::path&, std::uint64_t) { return {}; }
std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  return std::make_shared<spdlog::logger>(target);
}

}  // namespace qzlib::logger
