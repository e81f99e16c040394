// The background archiving of one rotated log file.
#pragma once

#include <string>
#include <system_error>

namespace qzlib::logger {

// Starts a detached thread that logs "start compressing log file {} -> {}", packs `rotated` into
// `archive` at level 9, logs "compress log file {} -> {} -- time: {}" and deletes `rotated`. A
// failure inside the thread is silent and leaves `rotated` for the next start-up sweep. Returns an
// error only when the thread could not be started.
std::error_code start_archiving(const std::string& rotated, const std::string& archive);

}  // namespace qzlib::logger
