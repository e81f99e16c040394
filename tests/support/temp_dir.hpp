// The temporary directory of the tests, the one the library's tests use as well.
#pragma once

#include "testing/temp_dir.hpp"

namespace qz::test {

using qzlib::testing::TempDir;

}  // namespace qz::test
