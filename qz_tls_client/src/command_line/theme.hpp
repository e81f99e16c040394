// The styles of clap's default terminal theme, as ANSI escape sequences, and the painter that puts
// them around a text when styling is on.
#pragma once

#include <string>
#include <string_view>

namespace qz::cli {

enum class Style { header, literal, placeholder, error, valid, invalid };

class Painter {
 public:
  explicit Painter(bool on) : on_(on) {}

  std::string operator()(Style style, std::string_view text) const {
    const char* start = "";
    switch (style) {
      case Style::header: start = "\x1b[1m\x1b[4m"; break;
      case Style::literal: start = "\x1b[1m"; break;
      case Style::placeholder: return std::string(text);
      case Style::error: start = "\x1b[1m\x1b[31m"; break;
      case Style::valid: start = "\x1b[32m"; break;
      case Style::invalid: start = "\x1b[33m"; break;
    }
    if (!on_) return std::string(text);
    return start + std::string(text) + "\x1b[0m";
  }

 private:
  bool on_;
};

}  // namespace qz::cli
