/*
 * Scores two names by first pairing equal characters that lie close together, then counting how
 * many pairs are out of order. Both texts are decoded to code points beforehand, so a multi-byte
 * character counts once.
 */
#include "similarity.hpp"

#include <algorithm>
#include <vector>

#include <qzlib/utf8.hpp>

namespace qz::cli {
namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    const auto d = qzlib::utf8::decode_first(text);
    out.push_back(d.valid ? d.code_point : U'\uFFFD');
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace

double jaro(std::string_view a_text, std::string_view b_text) {
  const auto a = code_points(a_text);
  const auto b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  // Characters match when equal and no further apart than half the longer length, less one.
  std::size_t range = std::max(a.size(), b.size()) / 2;
  // The guard keeps the unsigned range from wrapping when both texts have one character.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each position of b is paired at most once, so repeated letters are not counted twice.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  // Matched characters that appear in a different order are transpositions, counted in halves.
  std::size_t half_transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // For "prot" and "port" all 4 characters match and 2 are out of order, so t = 1 and the score is
  // (1 + 1 + 3/4) / 3, about 0.92.
  const double t = static_cast<double>(half_transpositions / 2);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

}  // namespace qz::cli
