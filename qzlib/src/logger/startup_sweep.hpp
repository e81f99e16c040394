// Completing the archiving that an earlier run left unfinished.
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qzlib::logger {

class LogDirectory;

// For index 1, 2, 3 and on, with the names of the log base path `base` in `directory`: a rotated
// file that still exists is packed into its archive (replacing an own one already there) and deleted, with its
// two messages written to `out`; when the rotated name or the archive name holds anything but an
// own file (require_own), both are left alone, with left_alone_message for that name written to
// `out`, and the sweep goes on; an index with only its archive is skipped; the first index with
// neither ends the sweep. The first other failure ends the sweep and is returned; archives made
// before it stay.
std::error_code sweep_leftovers(const LogDirectory& directory, const std::filesystem::path& base,
                                std::FILE* out = stdout);

}  // namespace qzlib::logger
