// The background archiving of one rotated log file.
#pragma once

#include <cstdint>
#include <system_error>

#include "logger/log_directory.hpp"
#include "logger/log_names.hpp"

namespace qzlib::logger {

// Starts a detached thread that flushes the rotated file of `index` in `directory` to the device,
// packs it into its archive at level 9 and deletes it, logging "start compressing log file {} ->
// {}" before the packing and "compress log file {} -> {} -- time: {}" after. When the rotated name
// or the archive name holds anything but an own file (require_own), both are left alone with an
// Error line (left_alone_message); any other failure inside the thread is silent and leaves the
// rotated file for the next start-up sweep. Returns an error only when the thread could not be
// started.
std::error_code start_archiving(const LogDirectory& directory, const LogNames& names, std::uint64_t index);

}  // namespace qzlib::logger
