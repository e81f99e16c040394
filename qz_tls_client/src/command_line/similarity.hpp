// How alike two option names are, for the "a similar argument exists" tip.
#pragma once

#include <string_view>

namespace qz::cli {

// The Jaro similarity of two UTF-8 texts, compared by code point: 1 for equal texts, 0 when they
// share nothing. Invalid bytes count as U+FFFD.
double jaro(std::string_view a, std::string_view b);

}  // namespace qz::cli
