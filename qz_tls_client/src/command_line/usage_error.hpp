// The usage errors in clap's words and layout: "error: " and what is wrong, a tip where a similar
// option exists, the usage line, and the pointer to --help. Each one ends the process with status
// 2 and its report on standard error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command.hpp"
#include "command_line.hpp"
#include "theme.hpp"

namespace qz::cli {

// Options are named by their index in the command's table; `used` lists the options that the
// usage line shows as typed (see usage_line).
class UsageErrors {
 public:
  UsageErrors(const Command& command, std::string program, bool styled)
      : command_(command), program_(std::move(program)), err_(styled) {}

  // An argument that no option takes, shown as `shown`. Every text that these reports name is
  // valid UTF-8: the parser reports other arguments with invalid_utf8.
  CommandLineExit unexpected_argument(const std::string& shown, std::span<const std::size_t> used) const;
  // A long option that the command does not define (`name` without its dashes). The tip names the
  // most similar defined one, when one is similar enough; `present` says which options are given.
  CommandLineExit unknown_long(const std::string& name, const std::vector<bool>& present,
                               std::span<const std::size_t> used) const;
  // A value attached to an option that takes none.
  CommandLineExit unexpected_value(std::string_view value, std::size_t option, std::span<const std::size_t> used) const;
  CommandLineExit missing_value(std::size_t option) const;
  CommandLineExit repeated(std::size_t option) const;
  CommandLineExit invalid_utf8() const;
  CommandLineExit missing_required(std::span<const std::size_t> missing, std::span<const std::size_t> used) const;

 private:
  // A usage error before rendering: the description after "error: ", an optional tip and an
  // optional usage line.
  struct Report {
    std::string description;
    std::string tip;
    std::string usage;
  };
  CommandLineExit render(const Report& report) const;
  std::string usage(std::span<const std::size_t> used) const;
  std::string plain_form(std::size_t option) const;

  const Command& command_;
  std::string program_;
  Painter err_;
};

}  // namespace qz::cli
