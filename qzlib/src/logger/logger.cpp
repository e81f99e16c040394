#include <qzlib/logger.hpp>
#include <sys/stat.h>

#include "logger/dispatcher.hpp"
#include "logger/file_handle.hpp"
#include "logger/rotating_file_writer.hpp"
#include "logger/startup_sweep.hpp"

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

// Creates `directory` with its missing ancestors. libstdc++ reports these failures in the generic
// category; on POSIX its values are the errno values, which the rest of the library reports in
// the system category.
std::error_code make_directories(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec && ec.category() == std::generic_category()) ec = {ec.value(), std::system_category()};
  return ec;
}
}  // namespace

const std::error_category& category() {
  // Never destroyed, so that archiving threads still running at exit can use it.
  static const Category& instance = *new Category;
  return instance;
}

std::error_code make_error_code(errc e) { return {static_cast<int>(e), category()}; }

std::error_code init_logger(const std::filesystem::path& path, std::uint64_t max_size) {
  // Only a parent whose metadata cannot be read is created; one that exists is used as it is,
  // even when it is not a directory (opening the file then fails).
  if (const auto parent = path.parent_path(); !parent.empty()) {
    struct stat info;
    if (::stat(parent.c_str(), &info) != 0)
      if (auto ec = make_directories(parent)) return ec;
  }
  FileHandle file;
  if (auto ec = open_append(path, file)) return ec;
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return last_error();
  if (auto ec = sweep_leftovers(path)) return ec;

  auto outputs = std::make_unique<Outputs>(
      RotatingFileWriter(path, max_size, std::move(file), static_cast<std::uint64_t>(info.st_size)),
      ConsoleOutput(stdout), stderr);
  if (!process_dispatcher()->install(std::move(outputs))) return errc::already_installed;
  return {};
}

std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  auto logger = std::make_shared<spdlog::logger>(target, process_dispatcher());
  // Debug and Trace never reach an output, so they are dropped before any formatting.
  logger->set_level(spdlog::level::info);
  return logger;
}

}  // namespace qzlib::logger
